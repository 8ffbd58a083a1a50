// nvn_shader_probe: the shader probe's commands as an executable of their own.
#include "tools/nvn_shader_probe/shader_probe.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return nx::probe::run_shader_probe(arguments, stdout, stderr);
}
