/*
 * Holds the constant tables that tie each field's keys to the member it fills, and hands them out
 * as spans for readRecord to walk. The type of a row's member pointer selects the read overload,
 * so a field of an already supported type needs a row here and no parsing code. The nsca, args and
 * env rows of the check table lead readRecord on to the other three tables.
 */
#include "config/readers_fields.h"

namespace ostrell::config {

namespace {

// Rows give the keys in the order JSON, XML, YAML. The fourth, for the agent file, is left out and
// so stays nullptr, which makes readRecord skip the row for that format. The key also becomes part
// of the path in error texts, so renaming one changes both.
const Field<CheckConfig> kCheck[] = {
    {{"name", "@name", "Check Name"}, &CheckConfig::Name},
    {{"host_override", "@hostOverride", "Host Override"}, &CheckConfig::HostOverride},
    {{"type", "@type", "Check Type"}, &CheckConfig::CheckType},
    {{"nsca", "nsca", "NSCA-NG Configuration"}, &CheckConfig::NscaConfig},
    {{"exe", "@exe", "Executable"}, &CheckConfig::Executable},
    {{"disabled", "@disabled", "Disabled"}, &CheckConfig::Disabled},
    {{"args", "arguments/arg", "Arguments"}, &CheckConfig::Arguments},
    {{"argv", "argv/a", "argv"}, &CheckConfig::Argv},
    {{"user", "@user", "User"}, &CheckConfig::Username},
    {{"env", "env/kv", "Runtime Environment"}, &CheckConfig::Environ},
    {{"add_env", "@addEnv", "Add Runtime Environment"}, &CheckConfig::AddEnv},
    {{"cwd", "@cwd", "Working Directory"}, &CheckConfig::WorkingDir},
    {{"delay", "@delay", "Run Delay Period"}, &CheckConfig::Delay},
    {{"timeout", "@timeout", "Run Timeout"}, &CheckConfig::Timeout},
    {{"memory_max", "@memoryMax", "Memory Max"}, &CheckConfig::MemoryMax},
    {{"pids_max", "@pidsMax", "Pids Max"}, &CheckConfig::PidsMax},
    {{"cpu_max", "@cpuMax", "CPU Max"}, &CheckConfig::CpuMax},
    {{"keep_processes", "@keepProcesses", "Keep Processes"}, &CheckConfig::KeepProcesses},
    {{"return_codes_ok", "returnCodes/return", "Acceptable Return Codes"}, &CheckConfig::AcceptableReturns},
};

// A check takes HostUnreachableAsDown and PSKOnly from the agent file only. The agent
// file's Server, a name or a list of them, is read by its own decoder.
const Field<NscaNgConfig> kNsca[] = {
    {{"server", "@server", "Server", nullptr}, &NscaNgConfig::Server},
    {{"port", "@port", "Port", "Port"}, &NscaNgConfig::Port},
    {{"auth_id", "@authID", "Authentication ID", "AuthID"}, &NscaNgConfig::AuthID},
    {{"psk", "@psk", "Pre-Shared Key", "PSK"}, &NscaNgConfig::PSK},
    {{"max_command_size", "@maxCommandSize", "Max Command Size", "MaxCommandSize"}, &NscaNgConfig::MaxCommandSize},
    {{nullptr, nullptr, nullptr, "HostUnreachableAsDown"}, &NscaNgConfig::HostUnreachableAsDown},
    {{nullptr, nullptr, nullptr, "PSKOnly"}, &NscaNgConfig::PSKOnly},
};

// XML cannot say "no value": an "arg" always has one, maybe empty.
const Field<Argument> kArgument[] = {
    {{"flag", "@flag", "flag"}, &Argument::Switch},
    {{"type", "@type", "type"}, &Argument::Type},
    {{"value", ".", "value"}, &Argument::Value},
    {{"no_val_quotes", "@noValQuotes", "no_val_quotes"}, &Argument::NoValueQuoting},
    {{"sep", "@sep", "sep"}, &Argument::Separator},
};

// In XML the value is the element's own text: <kv key="LANG">C</kv> fills Key with "LANG" and
// Value with "C".
const Field<Env> kEnv[] = {
    {{"key", "@key", "key"}, &Env::Key},
    {{"val", ".", "val"}, &Env::Value},
};

}  // namespace

std::span<const Field<CheckConfig>> checkFields() { return kCheck; }
// The column in use decides which rows count: by the agent file's keys Server is skipped, and by
// the other three HostUnreachableAsDown and PSKOnly are, so those keep the value the record
// already had.
std::span<const Field<NscaNgConfig>> nscaFields() { return kNsca; }
std::span<const Field<Argument>> argumentFields() { return kArgument; }
std::span<const Field<Env>> envFields() { return kEnv; }

}  // namespace ostrell::config
