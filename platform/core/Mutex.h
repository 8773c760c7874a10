#pragma once
// The annotated lock (base/Mutex.h) under this layer's own names.
//
// Threads: any; these are the locks.

#include "base/Mutex.h"

namespace Quorvane::Platform {

using Base::CondVar;
using Base::Mutex;
using Base::MutexLock;

} // namespace Quorvane::Platform
