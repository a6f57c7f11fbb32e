// Captures the core's log lines in memory so that tests can check what was logged.
// The capturing logger factory is installed before main runs, so every source file of the core
// fetches its category's logger from it on first use.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ob_logger.h"

namespace ob_test {

struct LogLine {
    std::string category;
    int level;
    std::string text;
};

class LogCapture {
public:
    static LogCapture &instance()
    {
        static LogCapture capture;
        return capture;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

    std::vector<LogLine> lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

    // True when a line of the category and level with exactly this text was logged.
    bool contains(const std::string &category, int level, const std::string &text)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const LogLine &line) {
            return line.category == category && line.level == level && line.text == text;
        });
    }

    size_t count(const std::string &text)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return (size_t)std::count_if(lines_.begin(), lines_.end(),
                                     [&](const LogLine &line) { return line.text == text; });
    }

    void add(const std::string &category, int level, std::string text)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back({ category, level, std::move(text) });
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

struct CaptureLogger {
    ob_logger base;
    std::string category;
};

inline void capture_logger_destroy(ob_logger *logger)
{
    CaptureLogger *self = reinterpret_cast<CaptureLogger *>(logger);
    pthread_mutex_destroy(&self->base.lock);
    delete self;
}

__attribute__((format(printf, 3, 0)))
inline void capture_logger_log(ob_logger *logger, int level, const char *format, va_list arguments)
{
    CaptureLogger *self = reinterpret_cast<CaptureLogger *>(logger);
    char buffer[4096];
    va_list copy;
    va_copy(copy, arguments);
    vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    LogCapture::instance().add(self->category, level, buffer);
}

inline const ob_logger_ops capture_logger_ops = { capture_logger_destroy, capture_logger_log };

inline ob_logger *capture_logger_create(const char *category)
{
    CaptureLogger *self = new CaptureLogger();
    pthread_mutex_init(&self->base.lock, nullptr);
    self->base.ops = &capture_logger_ops;
    self->category = category != nullptr ? category : "";
    return &self->base;
}

inline const bool capture_installed = [] {
    ob_logger_set_factory(capture_logger_create);
    return true;
}();

} // namespace ob_test
