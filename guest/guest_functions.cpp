// The stand-in module tables: built once, at the first lookup, from the
// definitions of every guest unit linked into the program.
#include "guest/guest_functions.h"

#include "nx/core/module_function_table.h"
#include "nx/core/process_exit.h"

#include "nx/core/console.h"
#include <algorithm>
#include <cstdio>
#include <vector>

namespace nx::fixture {

namespace {

struct Definitions {
    std::vector<GuestFunctionDefinition> modules[kGuestModuleCount];
    // Set when the tables are built; from then on the constructor below ends the process for a
    // further definition, since the finished tables would lack it.
    bool sealed = false;
};

Definitions& definitions() {
    // Built on first use, because the static GuestFunctions objects of different source files are
    // constructed in no fixed order and the first of them needs the lists.
    static Definitions all;
    return all;
}

uint32_t module_of(uint64_t address) {
    // The tests run from the highest base down and check no upper end, so an address past the SDK
    // module still counts as Sdk.
    if (address >= kSdkModuleBase) return static_cast<uint32_t>(GuestModule::Sdk);
    if (address >= kSubsdk1ModuleBase) return static_cast<uint32_t>(GuestModule::Subsdk1);
    if (address >= kSubsdk0ModuleBase) return static_cast<uint32_t>(GuestModule::Subsdk0);
    return static_cast<uint32_t>(GuestModule::Main);
}

[[noreturn]] void bad_definition(const char* what, uint64_t address) {
    nx::print(stderr, "Guest function %#llx %s\n", static_cast<unsigned long long>(address), what);
    end_process(kExitMissingTarget);
}

struct BuiltTables {
    std::vector<uint64_t> entries[kGuestModuleCount];
    std::vector<GuestFunction> functions[kGuestModuleCount];
    GuestModuleTables tables{};
};

BuiltTables build_tables() {
    Definitions& all = definitions();
    all.sealed = true;
    BuiltTables built;
    for (uint32_t m = 0; m < kGuestModuleCount; ++m) {
        auto& list = all.modules[m];
        // Sorting puts equal addresses side by side, so comparing neighbours finds a duplicate;
        // entry i and function i then belong together.
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.address < b.address; });
        for (size_t i = 0; i < list.size(); ++i) {
            if (i > 0 && list[i].address == list[i - 1].address)
                bad_definition("defined twice", list[i].address);
            built.entries[m].push_back(list[i].address);
            built.functions[m].push_back(list[i].function);
        }
        built.tables[m] = {built.entries[m].data(), built.entries[m].size(),
                           built.functions[m].data()};
    }
    // The tables point into the vectors' own storage. Returning or moving the struct keeps that
    // storage, but a copy's tables would still point into the source.
    return built;
}

} // namespace

GuestFunctions::GuestFunctions(std::initializer_list<GuestFunctionDefinition> list)
    : GuestFunctions(std::span<const GuestFunctionDefinition>(list.begin(), list.size())) {}

GuestFunctions::GuestFunctions(std::span<const GuestFunctionDefinition> list) {
    Definitions& all = definitions();
    for (const GuestFunctionDefinition& definition : list) {
        if (all.sealed) bad_definition("defined after the tables were sealed", definition.address);
        if (!definition.function)
            bad_definition("defined without a host function", definition.address);
        all.modules[module_of(definition.address)].push_back(definition);
    }
}

} // namespace nx::fixture

namespace nx {

const GuestModuleTables& guest_module_tables() {
    // The first call builds and seals; later calls return the same tables, which stay put until
    // the program's static objects are destroyed.
    static const fixture::BuiltTables built = fixture::build_tables();
    return built.tables;
}

} // namespace nx
