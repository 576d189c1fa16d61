// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptychildhook_p.h"

#ifdef VOPTY_CHILD_HOOK_OWN_STACK

#  include <signal.h>
#  include <sys/mman.h>
#  include <ucontext.h>
#  include <sanitizer/asan_interface.h>

namespace {

// The stack is mapped by the child, so into the memory it shares with the
// parent, and unmapped again before the exec; only its few bookkeeping bytes
// touch the small stack.
constexpr size_t HookStackSize = size_t(2) << 20;
constexpr size_t GuardSize = 4096;

struct HookFrame
{
    void (*hook)(void *);
    void *arg;
    ucontext_t caller;
    ucontext_t callee;
};

// makecontext() passes ints only, so the frame's address comes in halves.
void runHookFrame(int high, int low)
{
    const quintptr address = (quintptr(uint(high)) << 32) | quintptr(uint(low));
    auto *frame = reinterpret_cast<HookFrame *>(address);
    frame->hook(frame->arg);
    // Going back to the caller's context restores the signal mask saved with
    // it; the one the set-up left is what the program must start with.
    ::sigprocmask(SIG_SETMASK, nullptr, &frame->caller.uc_sigmask);
}

} // namespace

void voPtyRunChildHook(void (*hook)(void *), void *arg)
{
    void *region = ::mmap(nullptr, HookStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        hook(arg);
        return;
    }
    // An overflow faults on the guard instead of running into other memory.
    ::mprotect(region, GuardSize, PROT_NONE);

    char *top = static_cast<char *>(region) + HookStackSize;
    auto *frame = reinterpret_cast<HookFrame *>((quintptr(top) - sizeof(HookFrame)) & ~quintptr(63));
    frame->hook = hook;
    frame->arg = arg;
    if (::getcontext(&frame->callee) != 0) {
        ::munmap(region, HookStackSize);
        hook(arg);
        return;
    }
    frame->callee.uc_stack.ss_sp = static_cast<char *>(region) + GuardSize;
    frame->callee.uc_stack.ss_size = size_t(reinterpret_cast<char *>(frame) - static_cast<char *>(region)) - GuardSize;
    frame->callee.uc_link = &frame->caller;
    const quintptr address = quintptr(frame);
    ::makecontext(&frame->callee, reinterpret_cast<void (*)()>(runHookFrame), 2,
                  int(uint(address >> 32)), int(uint(address & 0xffffffffu)));
    // The addresses may have held poisoned memory before this mapping.
    __asan_unpoison_memory_region(frame->callee.uc_stack.ss_sp, frame->callee.uc_stack.ss_size);

    // getcontext() and setcontext() rather than swapcontext(): the hook
    // returns through uc_link to the getcontext() below, a second time, and
    // AddressSanitizer would print a warning about swapcontext() into the
    // child's standard error.
    volatile bool ran = false;
    if (::getcontext(&frame->caller) != 0) {
        ::munmap(region, HookStackSize);
        hook(arg);
        return;
    }
    if (!ran) {
        ran = true;
        ::setcontext(&frame->callee);
        // Reached only when the switch failed.
        ::munmap(region, HookStackSize);
        hook(arg);
        return;
    }
    ::munmap(region, HookStackSize);
}

#else

void voPtyRunChildHook(void (*hook)(void *), void *arg)
{
    hook(arg);
}

#endif
