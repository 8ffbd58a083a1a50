/*
 * Reads and writes SPIR-V modules as files beside the test executable, encodes instructions that
 * carry a string, and redirects the process's standard error into a temporary file. A missing
 * fixture file comes back as empty text and so as zero words, not as an error.
 */
#include "tests/nx/nvn/shader/shader_fixtures.h"

#include "tests/support/child_process.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace nx::nvn::test {

std::string fixture_folder() {
    return (nx::test::executable_folder() / "shader-fixtures").string() + "/";
}

std::string fixture_text(const std::string& name) {
    std::ifstream in(fixture_folder() + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint32_t> fixture_words(const std::string& name) {
    const std::string bytes = fixture_text(name + ".spv");
    // The division drops one to three trailing bytes: a file of 10 bytes gives 2 words.
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

void write_patched(const std::string& name, const std::vector<uint32_t>& words) {
    const std::filesystem::path folder = nx::test::executable_folder() / "shader-patched";
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / (name + ".spv"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
}

SpirvBuilder& SpirvBuilder::op_string(uint32_t opcode, std::initializer_list<uint32_t> before,
                                      const std::string& text,
                                      std::initializer_list<uint32_t> after) {
    // Adding 4 before the division leaves room for a closing zero byte: "main" takes (4 + 4) / 4 =
    // 2 words, the second all zero, and an empty text takes one.
    std::vector<uint32_t> literal((text.size() + 4) / 4, 0);
    std::memcpy(literal.data(), text.data(), text.size());
    words.push_back(uint32_t(1 + before.size() + literal.size() + after.size()) << 16 | opcode);
    words.insert(words.end(), before);
    words.insert(words.end(), literal.begin(), literal.end());
    words.insert(words.end(), after);
    return *this;
}

} // namespace nx::nvn::test

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>

namespace nx::nvn::test {

StderrCapture::StderrCapture() {
    wchar_t folder[MAX_PATH], name[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    // With the number 0 this call also creates the file, so the open below needs no create flag.
    GetTempFileNameW(folder, L"err", 0, name);
    char narrow[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, name, -1, narrow, sizeof narrow, nullptr, nullptr);
    path_ = narrow;
    // Sends text buffered before the capture to the old target, not into the file.
    std::fflush(stderr);
    saved_ = _dup(2);
    file_ = _wopen(name, _O_WRONLY | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    _dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
    // The flush comes first so that pending text still lands in the file. Both descriptors on the
    // file must be gone before the remove, as Windows refuses to delete a file held open this way.
    std::fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
    _close(file_);
    std::remove(path_.c_str());
}

std::string StderrCapture::text() {
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace nx::nvn::test
