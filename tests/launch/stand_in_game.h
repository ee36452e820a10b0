#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Plays Mistvale.exe in the launch tests. The entry point and what the system tells a program
// about itself differ per OS (stand_in_game_posix.cpp, stand_in_game_windows.cpp); the record is
// written alike.
namespace stand_in {

struct Start {
    long process_id = 0;
    std::optional<std::filesystem::path> records_folder; // from MISTVALE_STAND_IN_RECORDS
    std::vector<std::filesystem::path> arguments;        // the program's own name first
    std::string stream_lines;                            // "fdN=<target>\n" for each standard stream, where shown
};

// Writes down the start and the session.json found in the working folder; answers the exit status.
int record(Start const& start);

} // namespace stand_in
