// OrderDemo - a small order service that traces its work.
//
// Four worker threads handle a few orders each through one process-wide
// formatter (trace "orders"); an audit trail of accepted and refused orders
// goes through a formatter with a trace instance of its own (trace "audit").
// Every record kind appears: enter and exit, arguments as number, text and
// hex dump, call and return, marks, time stamps, a warning, an error and a
// caught exception. The traces are written into ./traces/; at the end the
// program prints where the files are, their first records, and the library's
// version texts.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OxaPLWTraceFormatter.h"
#include "OxaPLWTraceFormatter2.h"
#include "OxaPLWVersionInfo.h"

namespace {

struct Order {
  long id;
  std::string customer;
  int quantity;
  int stock;
  bool cardAccepted;
};

// Handles one order, tracing each step to `trace` and the outcome to `audit`.
void handle(const Order& order, OxaPLWTraceFormatter& trace, OxaPLWTraceFormatter2& audit) {
  trace.enter("Order", "submit");
  trace.arg("id", order.id);
  trace.arg("customer", order.customer);
  const unsigned char wire[] = {0x4f,
                                0x52,
                                0x44,
                                0x00,
                                static_cast<unsigned char>(order.id & 0xff),
                                static_cast<unsigned char>(order.quantity),
                                0x0d,
                                0x0a,
                                0x09,
                                0xff};
  trace.arg("wire", wire, sizeof wire);

  trace.call("Stock", "reserve");
  const bool reserved = order.quantity <= order.stock;
  trace.returned("Stock", "reserve");
  if (reserved && order.stock - order.quantity < 5) trace.warn("stock below 5 after this order");

  std::string outcome;
  try {
    trace.call("Payment", "charge");
    if (!order.cardAccepted) throw std::runtime_error("card declined by issuer");
    trace.returned("Payment", "charge");
    if (!reserved) {
      trace.error("not enough stock: order refused");
      outcome = "refused (stock)";
    } else {
      trace.mark("order accepted");
      outcome = "accepted";
    }
  } catch (const std::exception& e) {
    trace.exception(OxaCoTraceFormatter::STDLIB, e.what());
    outcome = "refused (payment)";
  }
  trace.time("order done");
  audit.mark(
      ("order " + std::to_string(order.id) + " for " + order.customer + ": " + outcome).c_str());
  trace.exit("Order", "submit");
}

// The files in `folder`, sorted.
std::vector<std::filesystem::path> filesIn(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Prints the first `records` records of `file`. A hex dump's rows are lines
// of their own after a CR LF TAB: they are printed with their record, without
// the CR. "..." stands for the rest.
void show(const std::filesystem::path& file, int records) {
  std::cout << "\n"
            << std::filesystem::absolute(file).string() << " (" << std::filesystem::file_size(file)
            << " bytes), first records:\n";
  std::ifstream in(file, std::ios::binary);
  std::string line;
  int shown = 0;
  while (std::getline(in, line)) {
    const bool row = !line.empty() && line[0] == '\t';
    if (!row && shown == records) {
      std::cout << "  ...\n";
      break;
    }
    if (!row) ++shown;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << "  " << line << "\n";
  }
}

}  // namespace

int main() {
  const std::string folder = "traces";
  const std::vector<std::filesystem::path> before = filesIn(folder);
  {
    // 1024 KiB per file, a 64 KiB ring; the audit trail has no ring.
    OxaPLWTraceFormatter trace(1024, 64, "orders", folder);
    OxaPLWTraceFormatter2 audit(0, 0, "audit", folder, OxaPLWTraceFormatter2::TL_ALL,
                                OxaPLWTraceFormatter2::TT_ALL, OxaPLWTraceFormatter2::ST_NON);
    const std::vector<Order> orders = {
        {1001, "Ada", 2, 40, true},   {1002, "Brook", 1, 6, true}, {1003, "Chen", 9, 3, true},
        {1004, "Dana", 1, 30, false}, {1005, "Eli", 3, 25, true},  {1006, "Fay", 4, 50, true},
        {1007, "Gus", 5, 9, true},    {1008, "Hana", 2, 12, true},
    };
    trace.mark("order service started");
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (std::size_t i = static_cast<std::size_t>(w); i < orders.size(); i += 4)
          handle(orders[i], trace, audit);
      });
    }
    for (std::thread& t : workers) t.join();
    trace.mark("order service stopped");
    trace.flush();
    audit.flush();
  }  // the formatters close their traces here

  std::cout << "Trace files of this run in " << std::filesystem::absolute(folder).string() << ":\n";
  for (const auto& file : filesIn(folder)) {
    if (std::find(before.begin(), before.end(), file) != before.end()) continue;
    const bool audit = file.filename().string().rfind("audit_", 0) == 0;
    show(file, audit ? 4 : 12);
  }
  std::cout << "\nProduct version: \"" << OxaPLWVersionInfo::cs_oxaplwVersion() << "\"\n";
  std::cout << "File version:    \"" << OxaPLWVersionInfo::cs_oxaplwFileVersion() << "\"\n";
  return 0;
}
