#pragma once
// credential_process of the shared config: the command line is split into an argument vector
// by POSIX shell quoting rules (quotes and backslashes only: no expansion, no pipes, no
// redirection) and run directly, without a shell. Its standard output must be the JSON document
// {"Version": 1, "AccessKeyId": ..., "SecretAccessKey": ..., "SessionToken": ..., "Expiration": ...}.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aws/credentials.hpp"

namespace qv::aws {

// Splits like POSIX sh: blanks separate words; '...' is literal; "..." keeps blanks and allows
// \" \\ \$ \` escapes; a backslash outside quotes escapes the next character. Nothing for an
// unterminated quote or a trailing backslash.
std::optional<std::vector<std::string>> split_command_line(std::string_view command);

// Reads the process's output. Error texts never include the output (it holds secrets).
std::expected<Credentials, std::string> parse_credential_process_output(std::string_view output);

// Runs the command (the first word is looked up on PATH), with standard input and standard
// error on /dev/null, reads at most 1 MiB of standard output and waits at most `timeout`; a
// process still running then is killed. Blocking: run it on the blocking pool. The credentials
// carry the provider name "credential-process".
std::expected<Credentials, std::string> run_credential_process(std::string_view command,
                                                               std::chrono::milliseconds timeout);

}  // namespace qv::aws
