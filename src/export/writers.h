#pragma once
// The writers of the three formats, behind render() (export/render.h), which
// has already left out every object whose names the format cannot hold.

#include <string>
#include <vector>

#include "export/render.h"

namespace ostrell::exports {

std::string icinga2Text(const std::vector<const CoreObject*>& objs, const RenderOptions& opts);
std::string nagiosText(const std::vector<const CoreObject*>& objs, const RenderOptions& opts);
std::string jsonText(const std::vector<const CoreObject*>& objs);

}  // namespace ostrell::exports
