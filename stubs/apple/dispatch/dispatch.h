// libdispatch as the helper's shutdown signals use it.
// Pages: dispatch_queue_create, DISPATCH_QUEUE_SERIAL, dispatch_source_create,
// DISPATCH_SOURCE_TYPE_SIGNAL, dispatch_source_set_event_handler_f, dispatch_resume,
// dispatch_queue_get_label, DISPATCH_CURRENT_QUEUE_LABEL,
// dispatch_source_set_registration_handler_f, dispatch_semaphore_create,
// dispatch_semaphore_wait, dispatch_semaphore_signal, DISPATCH_TIME_FOREVER,
// dispatch_async_f.
// The objects are opaque pointers here; in Objective-C the SDK makes them
// objects that ARC retains, which no caller of these declarations relies on.
#pragma once

#include <os/availability.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef struct dispatch_source_s* dispatch_source_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
typedef void* dispatch_object_t;
typedef void (*dispatch_function_t)(void*);
typedef struct dispatch_semaphore_s* dispatch_semaphore_t;
typedef unsigned long long dispatch_time_t;

#define DISPATCH_TIME_FOREVER (~0ull)

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)
#define DISPATCH_CURRENT_QUEUE_LABEL ((dispatch_queue_t)0)

extern const struct dispatch_source_type_s _dispatch_source_type_signal;
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr)
    API_AVAILABLE(macos(10.6));
const char* dispatch_queue_get_label(dispatch_queue_t queue) API_AVAILABLE(macos(10.6));
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, __UINTPTR_TYPE__ handle,
                                         __UINTPTR_TYPE__ mask, dispatch_queue_t queue)
    API_AVAILABLE(macos(10.6));
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler)
    API_AVAILABLE(macos(10.6));
void dispatch_resume(dispatch_object_t object) API_AVAILABLE(macos(10.6));
void dispatch_source_set_registration_handler_f(dispatch_source_t source,
                                                dispatch_function_t handler)
    API_AVAILABLE(macos(10.7));
dispatch_semaphore_t dispatch_semaphore_create(long value) API_AVAILABLE(macos(10.6));
long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout)
    API_AVAILABLE(macos(10.6));
long dispatch_semaphore_signal(dispatch_semaphore_t semaphore) API_AVAILABLE(macos(10.6));
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work)
    API_AVAILABLE(macos(10.6));

#ifdef __cplusplus
}
#endif
