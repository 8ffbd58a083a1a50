#pragma once
// Shader fixtures of the tests: the modules compiled at build time (in
// "shader-fixtures" beside the executables), shader records made from them,
// and a small assembler for the malformed and minimal modules that no
// compiler writes.

#include "nx/nvn/shader/shader_record.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace nx::nvn::test {

// The words of "shader-fixtures/<name>.spv"; empty when it cannot be read.
std::vector<uint32_t> fixture_words(const std::string& name);
// A whole file of that folder as text ("" when missing).
std::string fixture_text(const std::string& name);
// The folder, with a closing "/".
std::string fixture_folder();

// A complete record of the compiled fixture <name>, reflected; a reflection
// failure fails the running test. Each call gives a record of its own, kept
// for the process, since the caches key on the record; the caller may still
// name binding roles in it before its first use.
ShaderRecord* fixture_shader(const std::string& name, ShaderStage stage, const std::string& key);
// The same for a fixture that samples one texture: its one binding is the
// translator's sampler binding of its stage's slot 0 (another count of
// bindings fails the running test).
ShaderRecord* sampling_fixture_shader(const std::string& name, ShaderStage stage,
                                      const std::string& key);

// Writes a module to "shader-patched/<name>.spv" beside the executables, for
// the validation step that follows the tests.
void write_patched(const std::string& name, const std::vector<uint32_t>& words);

// Words of a module made instruction by instruction; ids are plain numbers.
struct SpirvBuilder {
    std::vector<uint32_t> words{0x07230203, 0x00010000, 0, 100, 0};
    SpirvBuilder& op(uint32_t opcode, std::initializer_list<uint32_t> operands) {
        words.push_back(uint32_t(operands.size() + 1) << 16 | opcode);
        words.insert(words.end(), operands);
        return *this;
    }
    // An instruction with a literal string after `before` operands.
    SpirvBuilder& op_string(uint32_t opcode, std::initializer_list<uint32_t> before,
                            const std::string& text, std::initializer_list<uint32_t> after = {});
    std::vector<uint32_t> done() const { return words; }
};

} // namespace nx::nvn::test

namespace nx::nvn::test {

// What the process writes to standard error while it lives (render_log lines
// outside a batch go there).
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Everything written so far; the capture goes on.
    std::string text();

private:
    int saved_ = -1;
    int file_ = -1;
    std::string path_;
};

} // namespace nx::nvn::test
