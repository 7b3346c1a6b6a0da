// A read-only FUSE pass-through for the end-to-end tests, with one directory whose listing
// waits: it stands for a share that stops answering in one place while the rest still works.
//
//   blocking_fs MOUNTPOINT -f -o source=DIR[,block=REL,release=FILE,seen=FILE[,deaf]]
//                                  [,held=REL][,delay=MICROSECONDS]
//
// source   the directory served.
// block    a directory (relative to source) whose readdir waits until FILE release exists;
//          on its start the server creates FILE seen, so a test knows a reader got that far.
// deaf     the blocked readdir ignores the kernel's interrupt, as a plain server whose call
//          sleeps does: a process whose thread waits in it cannot end until it is released.
// held     a directory whose readdir waits until the blocked one's has begun (two seconds at
//          most), so that a reader ahead surely gets there while the walk is still here.
// delay    each getattr (the library's lookup of a name too) waits this long first: with
//          entry_timeout=0,attr_timeout=0 every look at a name then waits for the server, as on
//          a network share whose cached entries have expired.
//
// Inode numbers are the backing ones (use_ino), so a file's names show as one inode with its
// link count. A waiting readdir gives up with EINTR once the kernel interrupts it (its caller
// got a fatal signal): without that a dying process would wait for it in the kernel.
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct options {
  const char* source;
  const char* block;
  const char* release;
  const char* seen;
  const char* held;
  unsigned delay;
  int deaf;
};

static struct options g_options;
static atomic_bool g_block_entered;

#define OPTION(spec, field) \
  { spec, offsetof(struct options, field), 1 }
static const struct fuse_opt g_option_specs[] = {
    OPTION("source=%s", source),   OPTION("block=%s", block),
    OPTION("release=%s", release), OPTION("seen=%s", seen),
    OPTION("held=%s", held),       OPTION("delay=%u", delay),
    OPTION("deaf", deaf),          FUSE_OPT_END,
};

static int backing(char* out, size_t size, const char* path) {
  int n = snprintf(out, size, "%s%s", g_options.source, path);
  return n >= 0 && (size_t)n < size ? 0 : -ENAMETOOLONG;
}

// Paths come as "/a/b"; the options name directories as "a/b".
static int names(const char* path, const char* relative) {
  return relative != NULL && path[0] == '/' && strcmp(path + 1, relative) == 0;
}

static void nap_us(long us) {
  struct timespec rest = {us / 1000000L, us % 1000000L * 1000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

static void nap_ms(long ms) {
  nap_us(ms * 1000L);
}

static int wait_for_release(void) {
  int seen = open(g_options.seen, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (seen >= 0) close(seen);
  atomic_store(&g_block_entered, 1);
  while (access(g_options.release, F_OK) != 0) {
    if (!g_options.deaf && fuse_interrupted()) return -EINTR;
    nap_ms(5);
  }
  return 0;
}

static void wait_for_block_entered(void) {
  for (int waited = 0; waited < 2000 && !atomic_load(&g_block_entered); waited += 5) nap_ms(5);
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  if (g_options.delay > 0) nap_us(g_options.delay);
  char p[PATH_MAX];
  int error = backing(p, sizeof p, path);
  if (error != 0) return error;
  return lstat(p, st) == 0 ? 0 : -errno;
}

static int fs_readlink(const char* path, char* buf, size_t size) {
  char p[PATH_MAX];
  int error = backing(p, sizeof p, path);
  if (error != 0) return error;
  ssize_t n = readlink(p, buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int fs_opendir(const char* path, struct fuse_file_info* fi) {
  char p[PATH_MAX];
  int error = backing(p, sizeof p, path);
  if (error != 0) return error;
  DIR* dir = opendir(p);
  if (dir == NULL) return -errno;
  fi->fh = (uint64_t)(uintptr_t)dir;
  return 0;
}

// The whole listing in one call (offset 0 to the filler): the library keeps it for the
// kernel's further requests, so a blocked directory waits once.
static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)flags;
  if (names(path, g_options.block)) {
    int error = wait_for_release();
    if (error != 0) return error;
  } else if (names(path, g_options.held) && g_options.block != NULL) {
    wait_for_block_entered();
  }
  DIR* dir = (DIR*)(uintptr_t)fi->fh;
  rewinddir(dir);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (filler(buf, entry->d_name, &st, 0, 0) != 0) break;
  }
  return 0;
}

static int fs_releasedir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  closedir((DIR*)(uintptr_t)fi->fh);
  return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  char p[PATH_MAX];
  int error = backing(p, sizeof p, path);
  if (error != 0) return error;
  int fd = open(p, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  (void)path;
  ssize_t n = pread((int)fi->fh, buf, size, offset);
  return n >= 0 ? (int)n : -errno;
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->use_ino = 1;
  return NULL;
}

static const struct fuse_operations g_operations = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .open = fs_open,
    .read = fs_read,
    .release = fs_release,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .init = fs_init,
};

int main(int argc, char* argv[]) {
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  if (fuse_opt_parse(&args, &g_options, g_option_specs, NULL) != 0) return 2;
  if (g_options.source == NULL ||
      (g_options.block != NULL && (g_options.release == NULL || g_options.seen == NULL))) {
    fprintf(stderr, "blocking_fs: source=DIR is needed, and block=REL needs release= and seen=\n");
    return 2;
  }
  // Read-only: the walk only looks. Idle threads bounded, or the library warns of its own default.
  fuse_opt_add_arg(&args, "-oro,max_threads=64,max_idle_threads=16");
  int status = fuse_main(args.argc, args.argv, &g_operations, NULL);
  fuse_opt_free_args(&args);
  return status;
}
