#pragma once

namespace vk {

// Where a stream of the framework's facilities goes or comes from. The dump and
// restore facilities of vkpg work on files only.
class vkIoDeviceDelegable {
 public:
  enum DelegableType : int {
    // A file named by a UTF-8 path, written or read as a whole.
    DelegableFile = 0x103,
  };
};

}  // namespace vk
