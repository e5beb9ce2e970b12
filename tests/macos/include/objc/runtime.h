// gcc's <objc/runtime.h> defines object_getClass inline by reading the object's
// class pointer through `id`, which clang refuses under ARC. Its header is read with
// `id` spelled as the plain struct pointer it is in gcc's runtime, and the function
// is defined again in a form ARC accepts.
#pragma once
#include <objc/objc.h>
#define object_getClass gnu_object_getClass
#define id struct objc_object*
#include_next <objc/runtime.h>
#undef id
#undef object_getClass
static inline Class object_getClass(id object) {
    return object ? *(Class __unsafe_unretained*)(__bridge void*)object : Nil;
}
