#pragma once

#include <optional>
#include <string>

// The two things the stand-in game needs from the system, one file per system.
namespace standin {

// The working folder as UTF-8 text, or nothing when the system does not tell it.
std::optional<std::string> working_folder();

// This process's id.
long long process_id();

// Appends `line` to the file `name` in the working folder (created when absent) in one write at
// the file's end, so that the lines of two games started together stay whole. False on failure.
bool append_line(char const* name, std::string const& line);

} // namespace standin
