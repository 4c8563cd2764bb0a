#include "client/platform/system_proxy.h"
