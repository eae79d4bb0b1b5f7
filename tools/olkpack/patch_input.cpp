/*
 * Opens the patch input at a path: a plain patch data file is read whole, while an installer with
 * an embedded archive is read only through a window on its first patch data member. Members are
 * taken to lie back to back from the archive's data start, so each skipped member's size moves the
 * offset on. The window owns the opened file, so closing the member closes it.
 */
#include "patch_input.h"

#include "archive/embedded_archive.h"
#include "archive/patch_member.h"
#include "system/host_system.h"

namespace {

// A window of a larger file: one archive member, read without a copy.
class MemberFile : public olk::File {
 public:
  MemberFile(std::unique_ptr<olk::File> whole, uint64_t start, uint64_t size)
      : whole_(std::move(whole)), start_(start), size_(size) {}
  olk::IoStatus ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    // Reading at or past the window's end is end of file: kOk with nothing read.
    if (offset >= size_) return olk::IoStatus::kOk;
    // Clamps to the window: size 100, offset 90 and n 50 read 10 bytes at start+90.
    if (n > size_ - offset) n = static_cast<size_t>(size_ - offset);
    return whole_->ReadAt(start_ + offset, buf, n, got);
  }
  olk::IoStatus Write(const void*, size_t) override { return olk::IoStatus::kAccessDenied; }
  olk::IoStatus Flush() override { return olk::IoStatus::kOk; }
  olk::IoStatus Close() override { return whole_->Close(); }
  uint64_t Size() const override { return size_; }

 private:
  std::unique_ptr<olk::File> whole_;
  uint64_t start_, size_;
};

}  // namespace

olk::Result OpenPatchInput(const std::string& path, PatchInput* input, std::string* cause) {
  std::unique_ptr<olk::File> file;
  if (host::OpenForReading(path, &file, cause) != olk::IoStatus::kOk) return olk::Result::kCannotOpenPatch;
  EmbeddedArchive archive(path.c_str());
  if (!archive.Open()) {  // no installer archive: patch data as it is
    input->file = std::move(file);
    input->member.clear();
    return olk::Result::kOk;
  }
  uint64_t offset = archive.DataStart();
  for (uint32_t i = 0; i < archive.EntryCount(); ++i) {
    const ArchiveEntry& entry = archive.Entry(i);
    if (IsPatchDataMember(entry.name)) {
      input->file.reset(new MemberFile(std::move(file), offset, entry.size));
      input->member = entry.name;
      return olk::Result::kOk;
    }
    offset += entry.size;
  }
  *cause = "an installer without patch data (no member name holds \"OLK\")";
  return olk::Result::kBadPatch;
}
