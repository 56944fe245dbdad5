// The operating-system services the core needs, with one implementation file
// per platform (platform_posix.cpp, platform_win32.cpp). No OS type appears
// here.
//
//   Known folders ........ roaming_app_data, local_app_data, home_dir, log_dir
//   Paths ................ current_exe, canonical, display, path_from_utf8, utf8_of,
//                          max_path_length, path_length
//   Folders .............. create_folders, is_regular_file, permission_denied
//   Standard streams ..... is_terminal, colour_is_in_text, write_stream
//   Command line ......... utf8_arguments
//   Files ................ File, inspect, inspect_target, remove_entry, remove_tree, list_folder,
//                          replace_file, sync_folder,
//                          sync_together, sync_folders,
//                          write_file_atomically, copy_file_atomically, temporary_file_target
//   Lock file ............ LockFile
//   Processes ............ start_detached
//   Folder lock .......... FolderLock
//   Volumes .............. free_space
//   Power ................ SleepBlock
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tervane::platform {

// Known folders. nullopt when the lookup fails.
// Windows: roaming and local application data, the user's profile.
// Linux: $XDG_CONFIG_HOME (else ~/.config), $XDG_DATA_HOME (else
// ~/.local/share), $HOME (else the passwd entry). A relative XDG value is
// invalid and ignored, as if unset.
std::optional<std::filesystem::path> roaming_app_data();
std::optional<std::filesystem::path> local_app_data();
std::optional<std::filesystem::path> home_dir();
// Where the program keeps its logs: Windows: the local application data's
// "tervane\logs"; Linux: $XDG_STATE_HOME (else ~/.local/state) "/tervane/logs".
// nullopt when the base folder is unknown.
std::optional<std::filesystem::path> log_dir();

// The full path of the running executable. Fails with the OS error.
Result<std::filesystem::path> current_exe();

// The canonical absolute form of an existing path: links followed, and on
// Windows case and drive form normalised. Fails with the OS error.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// The longest absolute path of a file the launcher installs in a client, and
// the length of a path in the same units. Linux counts bytes (PATH_MAX less
// the terminating NUL). Windows counts UTF-16 code units and allows 259
// (MAX_PATH less the NUL): this layer's own calls reach further (through the
// \\?\ form, which staging files past that limit use), but the game, the
// shell and every program without the long-path opt-in cannot open a longer
// path.
size_t max_path_length();
size_t path_length(const std::filesystem::path& path);

// A path as shown in messages (the platform's display form, as UTF-8 text;
// bytes that are not text are shown as they are or replaced, never an error).
std::string display(const std::filesystem::path& path);

// A path from UTF-8 text (a command-line argument, a setting, a manifest
// path). POSIX: the bytes as they are. Windows: the text as UTF-16 (bytes that
// are not UTF-8 become U+FFFD); never the system's code page.
std::filesystem::path path_from_utf8(std::string_view text);

// A path as UTF-8 text, or nullopt when it is not valid Unicode (POSIX: bytes
// that are not UTF-8; Windows: an unpaired surrogate). Unlike path::string(),
// it never depends on the system's code page and never throws.
std::optional<std::string> utf8_of(const std::filesystem::path& path);

// The program's command-line arguments, the program's name first, as UTF-8.
// POSIX: argv as it is. Windows: the wide command line the process was
// started with, split as the C runtime splits it, so that arguments outside
// the system's code page (a folder named in another script) arrive whole;
// argv when the wide command line cannot be read.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Creates `folder` and every missing parent; a folder already there is
// success, anything else in the way fails. Long paths work on Windows (past
// the classic 260-character limit). Fails with the OS error.
Status create_folders(const std::filesystem::path& folder);

// True when `path` leads to a regular file (links followed); false when
// nothing is there, something else is, or it cannot be looked at.
bool is_regular_file(const std::filesystem::path& path);

// True when the innermost error of the chain is the system refusing access
// (Windows: access denied; POSIX: EACCES, EPERM, EROFS), for messages that
// say what the player can do about it.
bool permission_denied(const Error& error);

// The standard streams.
enum class Stream { standard_output, standard_error };
// True when the stream is a terminal or console a person reads (Windows: a
// console, not a file or pipe it was redirected to).
bool is_terminal(Stream stream);
// True when colour is written into the text as escape sequences (POSIX), so
// that a redirected stream carries it too; false when colour is a setting of
// a console window (Windows), which only a console has.
bool colour_is_in_text();
// Writes `text` to the stream as bytes (Windows: WriteFile on its handle, so
// a redirected stream gets them, a GUI program without one drops them).
// Errors are ignored: there is nowhere left to report them.
void write_stream(Stream stream, std::string_view text);

// Replaces the content of `file` with `data` so that a crash or a full disk
// leaves either the old or the new content, never a mix: the data goes to a
// new file in the same folder, is flushed to the disk, and is then renamed over
// `file`. The folder must exist. Fails with the OS error; the temporary file is
// removed on failure.
Status write_file_atomically(const std::filesystem::path& file, std::string_view data);

// Copies `from` over `to` the same way: the copy goes to a new file in `to`'s
// folder (with `from`'s permissions), is flushed, and is then renamed over
// `to`, so a failed copy never leaves half a file at `to`. The temporary file
// is removed on failure. Fails with the OS error.
Status copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `name` (a file name without its folder) is one that
// write_file_atomically or copy_file_atomically gives the temporary file
// beside a target, and if so the target's file name. A process killed
// between creating and renaming such a file leaves it behind; this lets its
// owner recognise it without knowing how the names are made.
std::optional<std::filesystem::path> temporary_file_target(const std::filesystem::path& name);

// An open file. Reads and writes never block on something that is not a
// regular file: such things are refused when the file is opened. Closing
// (destruction) ignores errors; close() reports them.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens a file for reading. Links are followed (a link the player made leads
  // to the file the game would read); what it leads to must be a regular file:
  // a folder, a FIFO or a device fails (a FIFO is never waited on).
  static Result<File> open_read(const std::filesystem::path& path);
  // Creates a new, empty file for reading and writing. Whatever is at `path`
  // that is not a folder (a link, a FIFO, a file with other links) is removed
  // first, never followed, so the new file is always a plain file of its own.
  static Result<File> create(const std::filesystem::path& path);
  // Opens an existing plain file (a regular file with a single link) for
  // reading and appending. A link at `path` is not followed, nothing that can
  // block is waited on, and anything but a plain file fails.
  static Result<File> open_append(const std::filesystem::path& path);
  // Like open_append, but writes land at the current position (seek), so
  // several handles can each fill a region of the same file.
  static Result<File> open_update(const std::filesystem::path& path);

  // Up to buffer.size() bytes from the current position; 0 at the end.
  Result<size_t> read(std::span<std::byte> buffer);
  // All of `data`: at the current position, or at the end for open_append.
  Status write(std::span<const std::byte> data);
  // Moves the read position (and the write position, except after open_append).
  Status seek(uint64_t offset);
  // The file's current length.
  Result<uint64_t> size() const;
  // Forces the content written so far to the disk.
  Status sync();
  // Asks the system to start writing `length` bytes from `offset` to the
  // disk, without waiting for it, so that a later sync() has little left to
  // wait for. Only a hint: nothing is promised until sync() returns.
  // Linux: sync_file_range(SYNC_FILE_RANGE_WRITE). Windows: nothing (the
  // cache manager writes back by itself; FlushFileBuffers in sync()).
  void start_writeback(uint64_t offset, uint64_t length);
  // Closes the file; a failure to close is an error. Closing a closed file is
  // a no-op.
  Status close();

  bool is_open() const;

 private:
  friend Status copy_file_atomically(const std::filesystem::path&, const std::filesystem::path&);
  friend Status sync_together(std::span<File* const> files);
  explicit File(long long handle) : handle_(handle) {}
  static Result<File> open_existing(const std::filesystem::path& path, bool append);
  long long handle_ = -1;  // a file descriptor or a HANDLE value
};

// What is at a path, looked at without following a link there.
struct Entry {
  enum class Kind {
    missing,     // nothing
    plain_file,  // a regular file with a single link
    folder,      // a real folder, not a link to one
    other,       // a link, a file with more links, a FIFO, a device, a socket
  };
  Kind kind = Kind::missing;
  uint64_t size = 0;  // the length of a plain file
};
// Fails with the OS error when the path cannot be looked at (nothing there is
// not an error).
Result<Entry> inspect(const std::filesystem::path& path);

// What a path leads to, links followed (the file a program opening the path
// would read), in one metadata query. Fails with the OS error when it cannot
// be looked at, a missing file included.
struct Target {
  bool regular = false;  // a regular file: not a folder, FIFO, device or socket
  uint64_t size = 0;     // its length, when regular
};
Result<Target> inspect_target(const std::filesystem::path& path);

// Makes the entries of `folder` (names created, renamed or removed in it)
// durable. Fails with the OS error. Linux: fsync of the folder. Windows:
// nothing to do (NTFS journals its metadata; a rename meant to be durable
// uses MOVEFILE_WRITE_THROUGH).
Status sync_folder(const std::filesystem::path& folder);

// sync() of several files at once: each file's own data, never what other
// programs have written. Linux: fdatasync of the files on a few threads at
// once, so that the file system commits them together. Windows:
// FlushFileBuffers of each file, from a few threads at once so that the waits
// overlap. A failure says only that some file may not be on disk; sync() of
// each tells which.
Status sync_together(std::span<File* const> files);

// sync_folder() of several folders at once, the same way (Linux: fsync of
// each, a few at once; Windows: nothing). Fails with the OS error.
Status sync_folders(std::span<const std::filesystem::path> folders);

// Removes the entry at `path` itself: a link, never what it leads to; a folder
// only when it is empty. Nothing there is success. Fails with the OS error.
Status remove_entry(const std::filesystem::path& path);

// Removes the entry at `path` and, when it is a real folder, everything in it.
// A link or a junction, at `path` or anywhere beneath it, is removed itself
// and never entered, so nothing outside `path` is touched (unlike
// std::filesystem::remove_all, which under Windows follows junctions).
// Nothing there is success. Long paths work on Windows. Fails with the OS
// error of the first entry that could not be removed; the rest is removed.
Status remove_tree(const std::filesystem::path& path);

// The entries of `folder` ("." and ".." left out) as paths beneath it, in the
// order the system lists them. A link in it is listed as itself. Long paths
// work on Windows (the \\?\ form, past the classic 260-character limit).
// Fails with the OS error when the folder cannot be read, a missing one
// included.
Result<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder);

// Asked after a failed attempt of replace_file, with the attempt's number
// (from 1) and its error: true to try again (after whatever wait the hook
// chooses). On Windows a rename fails for a moment while another program (a
// scanner, an indexer) has the target open; that is what the hook is for.
using ReplaceRetry = std::function<bool(int attempt, const Error& error)>;
// The platform's own retry rule: none on POSIX, where a rename does not fail
// for a transient reason.
ReplaceRetry default_replace_retry();

// Renames `from` over `to`, replacing a file (or a link, not what it leads to)
// at `to`. Never copies: across volumes it fails (Windows:
// ERROR_NOT_SAME_DEVICE; POSIX: EXDEV). Fails with the OS error of the last
// attempt.
// Windows: a read-only file at `to` is replaced too (its attribute is cleared
// first, and set again if the rename still fails). A file at `to` that a
// running program holds open (as the Restart Manager sees it: a program with
// a window or a console, or one running elevated) fails at once with "the
// file is in use by NAME (process N) — close it and try again"; other sharing
// violations (a scanner that has it open for a moment) are left to `retry`,
// and when it gives up, the holders the system names are named the same way
// before the OS error.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                    const ReplaceRetry& retry = default_replace_retry());

// An open lock file. Closing it (destruction) releases any lock held through it.
// The lock belongs to this open file, not to the process: a second open of the
// same file, even in the same process, does not share it, and closing other
// handles of the file does not release it.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Opens (creating if absent, never truncating) a file for writing, sharing
  // read, write and delete access with other openers. Fails with the OS error.
  static Result<LockFile> open(const std::filesystem::path& path);

  enum class TryLock { Locked, HeldElsewhere };
  // An exclusive lock on the whole file, without waiting. HeldElsewhere when
  // another open file holds a conflicting lock; any other failure is the OS
  // error.
  Result<TryLock> try_lock_exclusive();

  bool is_open() const;

 private:
  explicit LockFile(long long handle) : handle_(handle) {}
  void close();
  long long handle_ = -1;  // a file descriptor or a HANDLE value
};

// Starts `program` with the single argument `argument` and `working_dir` as
// its working folder, without waiting for it and without keeping anything of
// it: the program runs on its own and may outlive the launcher. `program` and
// `working_dir` should be absolute.
// Linux: spawned directly (no shell), in a session of its own, with default
// signal handling and none of the launcher's open files beyond standard input,
// output and error; reaped in the background, so it never lingers as a zombie.
// Windows: handed to the shell (ShellExecuteExW), which may first ask the
// user's permission to run it elevated; Declined when the user refuses or the
// shell cancels the start (ERROR_CANCELLED); NotFound when the shell finds
// nothing at `program` (it went away after the caller looked). The caller has
// verified `program`: the shell skips its zone check of a downloaded file (no
// security warning for a client unpacked from a downloaded archive) and shows
// no error box of its own, so every failure reaches the caller.
// `owner_window` (a native window handle as an integer, 0 for none) owns the
// shell's own prompts, so they come in front of it (Windows; unused on Linux).
// Any other failure is the OS error.
enum class StartOutcome { Started, Declined, NotFound };
Result<StartOutcome> start_detached(const std::filesystem::path& program, std::string_view argument,
                                    const std::filesystem::path& working_dir, std::uintptr_t owner_window = 0);
// An exclusive lock on a folder, held while the object lives and released by
// the operating system when the process ends, however it ends. The lock is
// taken on the folder itself: nothing is created in it. Like LockFile, it
// belongs to this object: a second try in the same process conflicts too.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // The lock, or nullopt when another holder has it. Fails with the OS error
  // (for instance a missing folder, or a file system without locks).
  static Result<std::optional<FolderLock>> try_lock(const std::filesystem::path& folder);

  bool is_locked() const;

 private:
  explicit FolderLock(long long handle) : handle_(handle) {}
  long long handle_ = -1;
};

// The bytes this user may still write on the volume that holds `path`, an
// existing file or folder (quotas and the space a file system keeps for its
// administrator left out). POSIX: statvfs's f_bavail blocks of f_frsize
// bytes. Windows: GetDiskFreeSpaceExW's bytes available to the caller.
// Fails with the OS error.
Result<uint64_t> free_space(const std::filesystem::path& path);

// Keeps the computer from going to sleep on its own while it lives (a long
// download). The player can still put it to sleep: only the idle timer is
// held off.
// Windows: SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) on
// the calling thread, cleared when the object goes, which must happen on the
// same thread.
// Linux: a logind inhibitor lock taken over the system bus (Inhibit with
// what "idle:sleep" and mode "block": "idle" holds off the system's own idle
// action, "sleep" a suspend that a desktop asks for when idle; "delay" would
// only postpone a suspend for a few seconds), held as the file descriptor
// logind hands out and released by closing it, also when the process dies.
class SleepBlock {
 public:
  SleepBlock() = default;
  SleepBlock(SleepBlock&& other) noexcept;
  SleepBlock& operator=(SleepBlock&& other) noexcept;
  SleepBlock(const SleepBlock&) = delete;
  SleepBlock& operator=(const SleepBlock&) = delete;
  ~SleepBlock();

  // `who` and `why` are shown to the player where the system lists what
  // holds sleep off (Linux). Fails with the reason when the system offers
  // no such block (no system bus, no logind, a refusal); nothing is held then.
  static Result<SleepBlock> acquire(std::string_view who, std::string_view why);

  bool is_held() const { return handle_ != -1; }

 private:
  explicit SleepBlock(long long handle) : handle_(handle) {}
  void release();
  long long handle_ = -1;  // a file descriptor (Linux); 1 while held (Windows)
};

}  // namespace tervane::platform
