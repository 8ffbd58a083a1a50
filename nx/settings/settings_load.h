#pragma once
// Turns the parsed settings file into validated values: every value that is
// missing or breaks a rule keeps its default.

#include "nx/settings/settings_ini.h"
#include "nx/settings/settings_record.h"

namespace nx::settings {

struct FileContents {
    Settings settings;
    bool devmenu = false;
    GameOptions game_options;
    IntroFlags intro;

    bool operator==(const FileContents&) const = default;
};

FileContents read_settings(const IniDocument& doc);

} // namespace nx::settings
