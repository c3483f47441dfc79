// Records the calls by which this process makes files durable (fsync) and puts them in place
// (rename), by standing in for the C library's own; POSIX only.
#pragma once

#include <string>
#include <vector>

namespace updater_test {

// Starts a fresh record.
void startRecordingFileCalls();
// Ends the record and returns it: "fsync PATH" and "rename FROM TO", in order.
std::vector<std::string> stopRecordingFileCalls();

}  // namespace updater_test
