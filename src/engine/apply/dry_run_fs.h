/*
 * An install folder as it would be after some changes, made in memory
 * only. A check runs the recovery of an interrupted run on it and then the
 * pre-flight, and so sees what an apply would see after its recovery,
 * while the folder itself stays as it is.
 *
 * Files are moved and removed, folders made and removed; nothing is ever
 * written (CreateNew() is refused). Reads of an entry that was not
 * changed go to the folder below; a file that was moved is read where it
 * really is. Names are compared exactly: the paths of a journal are those
 * of the patch that wrote it.
 */
#ifndef OLKENG_DRY_RUN_FS_H
#define OLKENG_DRY_RUN_FS_H

#include <map>
#include <string>

#include "olkeng/file_layer.h"

namespace olk {

class DryRunFs : public FileSystem {
 public:
  explicit DryRunFs(FileSystem& base) : base_(base) {}

  IoStatus Stat(const std::string& path, EntryInfo* info) override;
  IoStatus OpenRead(const std::string& path, std::unique_ptr<File>* out) override;
  IoStatus CreateNew(const std::string& path, std::unique_ptr<File>* out) override;
  IoStatus Rename(const std::string& from, const std::string& to) override;
  IoStatus RemoveFile(const std::string& path) override;
  IoStatus MakeDir(const std::string& path) override;
  IoStatus RemoveDir(const std::string& path) override;
  IoStatus List(const std::string& path, std::vector<DirEntry>* out) override;
  IoStatus FreeSpace(uint64_t* bytes) override { return base_.FreeSpace(bytes); }
  IoStatus SyncDir(const std::string& path) override;
  IoStatus DescribeVolume(VolumeInfo* info) override { return base_.DescribeVolume(info); }
  IoStatus MarkHidden(const std::string& path) override;
  IoStatus ProbeLock() override { return base_.ProbeLock(); }
  IoStatus ProbeChange(const std::string& path, Change change) override;

 private:
  struct Changed {
    EntryType type = EntryType::kNone;
    std::string origin; /* a file: its path in the folder below */
  };
  /* The change at `path` or at a folder on its way, if any. */
  const Changed* Find(const std::string& path) const;

  FileSystem& base_;
  std::map<std::string, Changed> changes_;
};

}  // namespace olk

#endif
