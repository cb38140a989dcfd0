#pragma once

namespace zq {
namespace proxy {

// The bits of ProxyDb's notification flags, each set by payloads of the channel
// "ProxyDbChangeChannel".
enum ProxyDbNotification : int {
  SourcesChanged = 1,     // "I_Src", "D_Src", "U_Src"
  EventPosted = 2,        // "I_Evt"
  BuildDeleted = 4,       // "D_Bui"
  DirectoryUrlAdded = 8,  // "I_Dir"
  BuildInserted = 16,     // "I_Bui"
  BuildUpdated = 32,      // "U_Bui"
};

}  // namespace proxy
}  // namespace zq
