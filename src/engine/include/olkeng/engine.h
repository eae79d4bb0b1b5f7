/*
 * The OLK patch engine: applies patch data to an install folder, and reads
 * and checks it. Building patch data is in olkeng/build.h.
 *
 * The engine never throws across these functions; every failure is a
 * Result. Applying follows a fixed order that keeps the install usable at
 * every instant: check the patch data, check the install (pre-flight),
 * stage every new file inside a staging folder in the install folder,
 * commit with a journal on disk (rolled back on any failure), clean up.
 * A run that was interrupted (process killed, power lost) is rolled back or
 * completed by the next run before it does anything else.
 */
#ifndef OLKENG_ENGINE_H
#define OLKENG_ENGINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "olkeng/file_layer.h"
#include "olkeng/result.h"

/* The DLL's side of the contract's calling convention (see
 * patching/patch_engine_contract.h): stdcall on i686; x86_64 has one. */
#if defined(_WIN32) && !defined(_WIN64)
#define OLK_STDCALL __stdcall
#else
#define OLK_STDCALL
#endif

namespace olk {

/* Notification ids passed to the progress callback. */
enum NotifyId : uint32_t {
  kNotifyInfo = 1,          /* param: text, a line for the log */
  kNotifyWarning = 2,       /* param: text, a line for the log */
  kNotifyError = 3,         /* param: text, a line for the log */
  kNotifyDetail = 4,        /* param: text, a line for the log */
  kNotifyItemProgress = 5,  /* param: const uint32_t*, low 16 bits; kProgressWhole = done */
  kNotifyItemCount = 6,     /* param: const uint32_t*, number of items that follow */
  kNotifyItemStart = 7,     /* param: text, the item's name */
  kNotifyItemEnd = 8,       /* param: none */
  kNotifySearching = 22,    /* param: none; sent once at the start */
};

/* Progress value of a finished item (id 5). */
constexpr uint32_t kProgressWhole = 0x8000;

/* The progress callback. In the Windows DLL it uses the stdcall
 * convention. Texts are NUL-terminated and valid only during the call. The
 * engine ignores the returned pointer. */
typedef const char*(OLK_STDCALL* ProgressCallback)(uint32_t id, const void* param);

/* 128-bit content hash (XXH3-128, seed 0, canonical big-endian bytes). */
struct Hash128 {
  uint8_t bytes[16] = {};
  bool operator==(const Hash128& o) const;
  bool operator!=(const Hash128& o) const { return !(*this == o); }
  std::string Hex() const;
};

/* The default wait for another engine's lock on the install folder. */
constexpr uint32_t kFolderLockWaitMs = 5000;

struct ApplyOptions {
  ProgressCallback callback = nullptr; /* may be NULL */
  /* Make staged files and the journal durable before the commit. Leave on
   * for real installs; tests may turn it off for speed. */
  bool durable = true;
  /* Called once the patch data has been checked, with its manifest: lets
   * a tool size its progress display without reading the patch twice. */
  std::function<void(const struct PatchInfo&)> on_manifest;
  /* How long to wait for another engine that holds the install folder
   * (an installer started twice, a launcher beside a player) before
   * giving up with kFileInUse, having changed nothing. */
  uint32_t lock_wait_ms = kFolderLockWaitMs;
};

/* ApplyPatch():
 * Applies the patch data in `patch` to the folder tree of `install`.
 * Before anything else, takes the folder's lock (one engine at a time;
 * kFileInUse, nothing changed, when another holds it beyond
 * options.lock_wait_ms), then rolls back or completes the leftovers of an
 * interrupted run in `install`. On any result but kOk the install folder
 * holds exactly what it held before the call (apart from the leftovers of
 * an earlier interrupted run, which are resolved first).
 * @return kOk only when every new file is in place and verified. */
Result ApplyPatch(FileSystem& install, File& patch, const ApplyOptions& options);

/* RecoverInstall():
 * Rolls back or completes an interrupted run in `install` and removes the
 * engine's staging folder, under the folder's lock (as ApplyPatch(), with
 * the default wait). Does nothing when there is none. ApplyPatch()
 * calls it first; it is exposed for tools and tests. */
Result RecoverInstall(FileSystem& install, ProgressCallback callback);

/* One thing that would stop an apply, as a check finds it. */
struct CheckFinding {
  Result result = Result::kOk; /* what the apply would return for it */
  std::string path;            /* the file or folder; empty for free space and the install folder itself */
  std::string text;            /* the engine's log line */
};

struct CheckReport {
  Result result = Result::kOk; /* the result an apply would give: that of the first finding */
  std::vector<CheckFinding> findings;
  uint64_t files_to_write = 0, files_to_remove = 0;
  bool up_to_date = false; /* nothing to do: an apply would change nothing and succeed */
  /* An interrupted run left the staging folder behind: an apply resolves
   * it first, and the rest of the report is of the folder as it would be
   * then. */
  bool interrupted_run = false;
};

/* CheckPatch():
 * What ApplyPatch() would meet, found read-only: the folder's lock held
 * by another engine, the leftovers of an interrupted run (as the apply
 * would resolve them, which the check only imagines), the patch data,
 * every file it would change, remove or replace, and what the commit
 * would meet (files and folders this process may not change, a folder
 * that cannot give way to a file, the staging folder's name taken). Notes
 * every problem instead of stopping at the first; the first is where the
 * apply would stop.
 * @return report->result. */
Result CheckPatch(FileSystem& install, File& patch, ProgressCallback callback, CheckReport* report);

/* SplitCommandLine():
 * Splits the command line of the DLL entry point, two paths each in double
 * quotes separated by blanks ("C:\OLK" "C:\Temp\x.pat"), into its two
 * paths. Unquoted paths without blanks are accepted too.
 * @return false if the text does not hold exactly two non-empty paths. */
bool SplitCommandLine(const char* command_line, std::string* install_folder, std::string* patch_path);

/* -------------------------------------------------------------------- */
/* Reading patch data                                                    */

enum class EntryKind : uint8_t {
  kAddFolder = 1,
  kRemoveFolder = 2,
  kAddFile = 3,
  kRemoveFile = 4,
  kChangeFile = 5,
};

enum class Encoding : uint8_t {
  kNone = 0,   /* no payload (folders, removals) */
  kStored = 1, /* the new file's bytes as they are (in the index or apart) */
  kZstd = 2,   /* one zstd frame of the new file */
  kLzma2 = 3,  /* one raw LZMA2 stream of the new file */
  kDelta = 4,  /* a delta against the old file */
  kCopy = 5,   /* an exact copy of the entry's source (an added file that was renamed, moved or copied) */
  kExecutableDelta = 6, /* a delta whose copies predict the x86 references of an executable */
  kWindowedLz = 7,      /* LZMA2 segments primed with windows of the old file (format 4) */
};

/* IsDelta(): a payload of the three delta streams, built against an old file. */
inline bool IsDelta(Encoding e) { return e == Encoding::kDelta || e == Encoding::kExecutableDelta; }

/* ReadsOldFile(): a payload that is made from an old file (the entry's
 * path, or its source). */
inline bool ReadsOldFile(Encoding e) { return IsDelta(e) || e == Encoding::kCopy || e == Encoding::kWindowedLz; }

/* Where one stream of a payload lies: in the solid area of the patch
 * data's index (codec 0), or apart in the payload area (codec 1 stored,
 * 2 zstd, 3 LZMA2). */
struct StreamRef {
  uint8_t codec = 0;
  uint64_t decoded_size = 0;
  uint64_t encoded_size = 0;
  uint64_t offset = 0; /* in the solid area (codec 0), else from the start of the patch data */
};

struct PatchEntry {
  EntryKind kind = EntryKind::kAddFile;
  Encoding encoding = Encoding::kNone;
  std::string path; /* UTF-8, '\' separated, relative to the install folder */
  uint64_t old_size = 0;
  Hash128 old_hash;
  uint64_t new_size = 0;
  Hash128 new_hash;
  /* For a new file (format 5): executable, or plain where the file it is
   * made from was executable, as the builder found them on POSIX;
   * otherwise kUnknown (also on Windows and in older patch data), and then
   * a changed or moved file keeps its old file's mode. */
  FileMode mode = FileMode::kUnknown;
  /* For an added file only (format 3): the old file it is built from,
   * empty for none. old_size and old_hash are then the source's. */
  std::string source;
  /* The payload: one stream for a whole file; control, difference and
   * literal streams for a delta. */
  StreamRef streams[3];
  uint64_t payload_offset = 0; /* first byte of its streams kept apart, from the start of the patch data */
  uint64_t payload_size = 0;   /* bytes of its streams kept apart */
};

struct PatchInfo {
  uint16_t version = 0;
  uint64_t total_size = 0;
  std::vector<PatchEntry> entries;
  std::vector<uint8_t> solid; /* the decoded solid area of the index */
};

/* ReadPatch():
 * Checks the whole patch data (size, checksum, version, structure, every
 * path) and reads its manifest. Touches nothing else.
 * @return kOk, kCannotOpenPatch when it cannot be read, kBadPatch when it
 *         is not valid patch data, kNoMemory. */
Result ReadPatch(File& patch, PatchInfo* info);

/* IsSafeRelativePath():
 * True when `path` may be written inside an install folder: non-empty
 * UTF-8 components separated by single '\', none of them "." or "..", no
 * drive, root or stream (':'), no character that Windows forbids in names,
 * no name that Windows reserves for devices (CON, NUL, COM1, ...; also with
 * an extension), no component ending in a dot or blank, and not inside the
 * engine's own staging folder nor its lock file. */
bool IsSafeRelativePath(const std::string& path);

}  // namespace olk

#endif
