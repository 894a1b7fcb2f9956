// as_user UID GID GROUPS PROGRAM [ARGS...]
// Runs PROGRAM without root: with user id UID, group id GID and the
// supplementary groups GROUPS (comma-separated numbers, or "-" for none). The
// test guest's busybox has no tool that changes the user id.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool Number(const char* text, unsigned& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFEul) return false;
  out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned uid = 0, gid = 0;
  if (argc < 5 || !Number(argv[1], uid) || !Number(argv[2], gid) || uid == 0) {
    std::fprintf(stderr, "usage: as_user UID GID GROUPS PROGRAM [ARGS...] (UID not 0)\n");
    return 125;
  }
  std::vector<gid_t> groups;
  if (std::strcmp(argv[3], "-") != 0) {
    std::stringstream list(argv[3]);
    std::string item;
    while (std::getline(list, item, ',')) {
      unsigned g = 0;
      if (!Number(item.c_str(), g)) {
        std::fprintf(stderr, "as_user: bad group '%s'\n", item.c_str());
        return 125;
      }
      groups.push_back(g);
    }
  }
  // Groups first: after setuid there is no right to change them any more.
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    std::perror("as_user");
    return 125;
  }
  if (setuid(0) == 0) {
    std::fprintf(stderr, "as_user: root could be regained\n");
    return 125;
  }
  execv(argv[4], argv + 4);
  std::perror(argv[4]);
  return 127;
}
