#pragma once
#include "host/kxbase_api.h"
#include "host/rxobject.h"

// The host's service table. kxrxSetService returns the object that slot held
// (ownership of it passes to the caller); the table never counts or deletes.
KXBASE_API KxRxObject* kxrxSetService(int slot, KxRxObject* service);
KXBASE_API KxRxObject* kxrxGetService(int slot);
