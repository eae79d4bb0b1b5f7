/*
 * Decides before any work whether a command may write its output to a path. CheckOutput() applies
 * its rules in a fixed order, so -f can never override the earlier refusals. HoldingTree()
 * compares file identities rather than names, so a tree named by another spelling still matches.
 */
#include "output_target.h"

#include "system/host_system.h"
#include "system/path_kind.h"

namespace {

// The folder `trees` entry that holds `path` at any depth, or null.
const std::string* HoldingTree(const std::string& path, const std::vector<std::string>& trees) {
  // Trees whose identity cannot be read are dropped and cannot match.
  std::vector<host::FileIdentity> roots;
  std::vector<const std::string*> names;
  for (const std::string& tree : trees) {
    host::FileIdentity id;
    if (host::IdentityOf(tree, &id)) {
      roots.push_back(id);
      names.push_back(&tree);
    }
  }
  std::string folder = host::FolderOf(path);
  // Walks up one folder at a time and stops at the root, where FolderOf() no longer changes; the
  // cap of 4096 levels bounds the loop.
  for (int depth = 0; depth < 4096; ++depth) {
    host::FileIdentity id;
    if (host::IdentityOf(folder, &id))
      for (size_t i = 0; i < roots.size(); ++i)
        if (roots[i] == id) return names[i];
    const std::string up = host::FolderOf(folder);
    if (up == folder || up.empty()) break;
    folder = up;
  }
  return nullptr;
}

}  // namespace

bool CheckOutput(const std::string& path, const OutputRule& rule, std::string* cause) {
  if (IsStandardOutput(path)) {
    if (rule.standardOutput) return true;
    *cause = "this command writes a file, not standard output (./- names a file called -)";
    return false;
  }
  const host::PathKind kind = host::KindOf(path);
  switch (kind) {
    case host::PathKind::kMissing:
    case host::PathKind::kFile:
    case host::PathKind::kUnknown:  // the system says why when the file is made
      break;
    case host::PathKind::kFolder:
      *cause = "is a folder: name the output file";
      return false;
    default:
      *cause = std::string("is ") + host::DescribeKind(kind) +
               ", not a regular file: olkpack writes only regular files (remove it or name another output)";
      return false;
  }
  // Only an existing file can share its identity with an input.
  if (kind == host::PathKind::kFile) {
    host::FileIdentity out;
    if (host::IdentityOf(path, &out))
      for (const std::string& input : rule.inputs) {
        host::FileIdentity in;
        if (host::IdentityOf(input, &in) && in == out) {
          *cause = "is also an input of this command (" + input + "): name another output";
          return false;
        }
      }
  }
  if (const std::string* tree = HoldingTree(path, rule.trees)) {
    *cause = "lies inside " + *tree + ", which this command reads: name an output outside it";
    return false;
  }
  // Comes after the input and tree checks, so -f replaces only a file that is neither read nor
  // inside a tree the command reads.
  if (kind == host::PathKind::kFile && !rule.force) {
    *cause = "already exists (-f replaces it)";
    return false;
  }
  if (kind == host::PathKind::kMissing) {
    const std::string folder = host::FolderOf(path);
    const host::PathKind holder = host::KindOf(folder);
    if (holder == host::PathKind::kMissing) {
      *cause = "its folder " + folder + " does not exist";
      return false;
    }
    // A folder of unknown kind passes, so creating the file later reports the system's own reason.
    if (holder != host::PathKind::kUnknown && !host::IsFolder(folder)) {
      *cause = folder + " is not a folder";
      return false;
    }
  }
  return true;
}
