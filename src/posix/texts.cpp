// The system's error texts and the program's version, compiled in.
#include <cstring>

#include "posix_layer.h"
#include "version.h"

namespace marrowby::posix {

namespace {

class PosixTexts : public Texts {
 public:
  std::string SystemMessage(std::uint32_t code) override {
    return std::strerror(static_cast<int>(code));
  }

  VersionStrings ReadVersionStrings() override {
    return {MARROWBY_INTERNAL_NAME, MARROWBY_VERSION, MARROWBY_DESCRIPTION, MARROWBY_COPYRIGHT,
            MARROWBY_COMPANY};
  }
};

}  // namespace

std::unique_ptr<Texts> MakeTexts() {
  return std::make_unique<PosixTexts>();
}

}  // namespace marrowby::posix
