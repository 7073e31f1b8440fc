#pragma once
// How one argument record of a definition becomes one element of the
// program's argument vector, and the records whose element a plugin is
// likely to misread.

#include <optional>
#include <string>
#include <string_view>

#include "config/argument_list.h"

namespace ostrell::config {

// The word as a POSIX shell would need it: unchanged when it holds only
// safe characters, else in single quotes.
std::string shellQuote(std::string_view word);

// The argv element of `a`: prefix, flag, separator and value. Nothing splits
// it: a separator holding a space stays inside the one element.
std::string argumentElement(const ArgumentView& a);

// Why `a`, the definition's argument number `number` (from 1), is likely
// not what its author meant: a short or long flag whose one element holds
// the flag, a space and the value. A plugin's getopt then reads the value
// with the space in front, or the long option's name with the value in it.
// Names both fixes. Else a value the rendering shell-quotes: the quotes
// reach the plugin as characters; names no_val_quotes and argv. nullopt when
// nothing is wrong.
std::optional<std::string> argumentWarning(const ArgumentView& a, size_t number);

}  // namespace ostrell::config
