// The game side of fastprobe's instances command: object graphs of the game's
// rigid-draw objects (groups, their members, classes and matrices) and the
// background-instance handlers called from simulated game threads, each a
// host thread of its own with its own capture.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nx::probe {

class InstanceGame {
public:
    InstanceGame();
    ~InstanceGame();
    InstanceGame(const InstanceGame&) = delete;
    InstanceGame& operator=(const InstanceGame&) = delete;

    // The answer line of a step this side knows; nullopt for any other step.
    std::optional<std::string> step(const std::string& op, const std::vector<std::string>& words);

private:
    struct World;
    std::unique_ptr<World> world_;
};

} // namespace nx::probe
