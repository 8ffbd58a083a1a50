#pragma once
// Formatted writes to the standard streams, one write each.
//
// GCC's C++ on mingw formats printf itself and hands the stream one character
// at a time, and the C runtime's text mode writes a longer text in pieces, so
// on the unbuffered stdout and stderr a line could be many writes, and a line
// another thread writes meanwhile (or the other stream, when both go to one
// pipe) would land inside it. These format the whole text first and give it to
// the system in one write.

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace nx {

// The text as the runtime's text mode would write it (each LF as CR LF), in
// one write to the stream's handle.
void write_text(std::FILE* stream, const char* text, size_t size);

void vprint(std::FILE* stream, const char* format, std::va_list arguments);

// The text and a newline after it, in the one write.
void vprint_line(std::FILE* stream, const char* format, std::va_list arguments);

[[gnu::format(gnu_printf, 2, 3)]] void print(std::FILE* stream, const char* format, ...);

} // namespace nx
