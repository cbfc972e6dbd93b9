// The record lines the demo's host application and viewer print on standard output for the
// demo runner (tools/demo): one record per line, a word naming the record, then its fields
// separated by blanks. Lines are written whole even when several threads report at once.
// Times are CLOCK_MONOTONIC nanoseconds, which every process on the machine shares, so the
// runner can subtract a time one process took from a time another took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tkrtc_demo {

int64_t monotonic_ns();

// Writes all of the bytes, retrying after interruptions; false when the descriptor refuses.
// Safe between fork and exec.
bool write_all(int fd, const void* data, size_t size);

// Writes one line (a newline is added) to standard output and flushes it.
void report_line(std::string_view line);
// Formats like printf and reports the result as one line.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports "error <text>" for the runner and ends the program with status 1.
[[noreturn]] void report_failure(const std::string& text);

// The name of a session state number (0 new ... 5 closed).
const char* session_state_name(int64_t state);

// Splits a record line into its blank-separated words.
std::vector<std::string_view> split_words(std::string_view line);

}  // namespace tkrtc_demo
