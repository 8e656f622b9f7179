// QuillWriter.cpp - the Quill writer of CompareBench.cpp.
#include "QuillWriter.h"

#include <unistd.h>

#include <string>

#include "quill/Backend.h"
#include "quill/Frontend.h"
#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "quill/sinks/FileSink.h"

namespace benchwriters {
namespace {

class QuillWriter : public Writer {
 public:
  void open(int) override {
    static const bool started = [] {
      // Its notices (a queue grown, for one) would go to stderr from the
      // backend thread while it is timed.
      quill::BackendOptions options;
      options.error_notifier = [](const std::string&) {};
      quill::Backend::start(options);
      return true;
    }();
    (void)started;
    benchfolder::makeFolder();
    quill::FileSinkConfig config;
    config.set_open_mode('w');
    auto sink = quill::Frontend::create_or_get_sink<quill::FileSink>(
        (benchfolder::folder() / "quill.log").string(), config);
    // The same line fields as the other writers: local date and time to the
    // microsecond, process id, thread id, then the level and the text.
    logger_ = quill::Frontend::create_or_get_logger(
        "bench" + std::to_string(++serial_), std::move(sink),
        quill::PatternFormatterOptions{"%(time) %(process_id) %(thread_id) %(message)",
                                       "%Y-%m-%d %H:%M:%S.%Qus", quill::Timezone::LocalTime});
    // One line through the backend before the timing starts: its clock is
    // calibrated and its thread is running, as the runtime's is once its
    // trace is created.
    LOG_INFO(logger_, "{} msg {}", 0, "warm");
    logger_->flush_log();
  }
  void close() override {
    logger_->flush_log();
    quill::Frontend::remove_logger_blocking(logger_);
    logger_ = nullptr;
  }
  void record(int, unsigned kind) override {
    switch (kind) {
      case 0:
        LOG_INFO(logger_, "{} enter {}::{}()", 1000, opaque(kScope), opaque(kName));
        break;
      case 1:
        LOG_INFO(logger_, "{} arg count {}", 1000, opaque(42L));
        break;
      case 2:
        LOG_INFO(logger_, "{} arg user \"{}\"", 1000, kUser);
        break;
      default:
        LOG_INFO(logger_, "{} msg {}", 0, opaque(kMark));
        break;
    }
  }
  void text(int, const char* text, std::size_t) override {
    LOG_INFO(logger_, "{} msg {}", 0, text);
  }

 private:
  static inline int serial_ = 0;
  quill::Logger* logger_ = nullptr;
};

}  // namespace

std::unique_ptr<Writer> makeQuillWriter() { return std::make_unique<QuillWriter>(); }

}  // namespace benchwriters
