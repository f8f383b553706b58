// Exception frames with real faults in a kernel thread: each comes back to the catch point with its code and a
// traceback that starts at the faulting instruction. Its own program, so that the sanitizer build can leave
// these signals to the kernel (see CMakeLists.txt).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "exception_frame.h"
#include "kernel_fixture.h"

namespace {

volatile uintptr_t unmapped = 16;
void accessViolation(vxThread *) { *reinterpret_cast<volatile int *>(unmapped) = 1; }

void busError(vxThread *)
{
    // A mapping past the end of its (empty) file.
    char path[] = "/tmp/vx14-bus-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    auto *page = static_cast<volatile char *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
    (void)page[0];
}

void divideByZero(vxThread *)
{
    int zero = 0;
    asm volatile("movl $1, %%eax\n\tcltd\n\tidivl %0" : : "r"(zero) : "eax", "edx");
}

void illegalInstruction(vxThread *) { asm volatile("ud2"); }

volatile long depthLimit = 1L << 40;
long recurse(long depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth >= depthLimit)
        return pad[0];
    return recurse(depth + 1) + pad[0];
}
void stackOverflow(vxThread *) { recurse(0); }

class FaultTest : public KernelTest {};

TEST_F(FaultTest, EachFaultComesBackWithItsCode)
{
    const struct {
        const char *name;
        void (*action)(vxThread *);
        int32_t code;
    } cases[] = {
        {"access violation", accessViolation, VX_EXC_ACCESS_VIOLATION},
        {"bus error", busError, VX_EXC_BUS_ERROR},
        {"divide by zero", divideByZero, VX_EXC_DIVIDE_BY_ZERO},
        {"illegal instruction", illegalInstruction, VX_EXC_ILLEGAL_INSTRUCTION},
        {"stack overflow", stackOverflow, VX_EXC_STACK_OVERFLOW},
    };
    for (const auto &c : cases) {
        FrameRun run;
        runUnderFrame(run, kernel, c.action);
        EXPECT_EQ(run.ending, 0) << c.name;
        EXPECT_EQ(run.code, c.code) << c.name;
        std::vector<std::string> lines = run.lines();
        ASSERT_GE(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find("(vxmain_fault_tests+0x"), std::string::npos) << c.name << ": " << lines[0];
    }
}

TEST_F(FaultTest, AFaultOutsideAFrameStillEndsTheProcess)
{
    FrameRun run;   // the kernel's fault handler is in place from here on
    runUnderFrame(run, kernel, illegalInstruction);
    ASSERT_EQ(run.code, VX_EXC_ILLEGAL_INSTRUCTION);
    EXPECT_EXIT(accessViolation(nullptr), ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
