#include "loader/loader_objects.h"

// Defined in one file, so that they are made in this order when the module
// is loaded and destroyed in the reverse order when it is unloaded.
namespace KxLoader {

std::mutex loadLock;
PendingLoadRegistry pendingLoadRegistry;
KxString hostProcessIdText;

}  // namespace KxLoader
