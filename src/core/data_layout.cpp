/*
 * Joins the data root with each fixed file name, giving "" for every path while the root is empty.
 */
#include "core/data_layout.h"

#include "base/file.h"

namespace vorna::core {

std::string DataLayout::file(std::string_view name) const {
  if (root_.empty()) return {};
  return joinPath(root_, name);
}

// Checked here too, so an empty root yields "" rather than a path joined onto an empty folder.
std::string DataLayout::tlsCertFile() const {
  if (root_.empty()) return {};
  return joinPath(tlsFolder(), kTLSCertFileName);
}

std::string DataLayout::tlsKeyFile() const {
  if (root_.empty()) return {};
  return joinPath(tlsFolder(), kTLSKeyFileName);
}

}  // namespace vorna::core
