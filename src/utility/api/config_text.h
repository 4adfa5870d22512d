#pragma once
// The text a configuration PUT writes: the file's mapping with `TargetNetworks` set to
// the new list (where it stood, or last), every other key and value kept. A value that
// was quoted keeps reading as the same text: where its plain form would read as another
// type ("0123", "yes", "1e3", "~") it is written quoted.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace bm::utility {

// `current` is the file's text, already read as one mapping without duplicate keys; an
// empty text stands for a new mapping. The error is the YAML writer's message.
Result<std::string> config_text_with_networks(const std::string& current, const std::vector<std::string>& networks);

// Whether a scalar written plain would read as something other than this text (null,
// boolean, number), so that it must be quoted to stay a string.
bool plain_form_reads_as_other_type(std::string_view text);

}  // namespace bm::utility
