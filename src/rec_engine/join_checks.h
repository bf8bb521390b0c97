// Checks of a join that can be made before anything is created: whether the
// recorder program can be executed, whether the service takes the channel
// name, and whether the recorder's engine configuration file can be read.
// Each answers an empty text when all is well, else the reason in one line.
#pragma once

#include <string>

namespace tavro {
namespace recording {

// The recorder program as the join starts it: appliteDir, a '/' unless it
// ends with one, and "corvane"; the bare name (looked up on PATH) without one.
std::string recorder_program_path(const std::string& applite_dir);

// Whether execvp would find and execute the program: a path with a '/' must
// be an executable file; a bare name must be one in a folder of PATH.
std::string check_recorder_program(const std::string& program);

// The channel names the service takes: printable ASCII without the double
// quote, the apostrophe, '*', '/' and '\', and not the word "null". Length
// is checked by the caller.
std::string check_channel_characters(const char* channel);

// The file of engine parameters that the recorder's client stack applies
// before its join. The recorder runs in the host's working directory, which
// is its stack's configuration folder, so the file is looked for there.
extern const char kEngineConfigFile[];
// The most of the file the stack reads.
const size_t kEngineConfigMaxBytes = 65535;

// An absent file is fine; one that exists must be readable and hold one JSON
// object (no comments, nothing after it) within kEngineConfigMaxBytes, or the
// stack would ignore all of it. `shown` names the file in the reason.
std::string check_engine_configuration(const std::string& path, const std::string& shown);

}  // namespace recording
}  // namespace tavro
