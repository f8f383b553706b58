// Exception frames with software exceptions: back at the catch point with the code and a traceback, handlers
// that pass an exception on, the texts of the exception codes, and what is refused.
#include <thread>

#include "exception_frame.h"
#include "kernel_fixture.h"

namespace {

class ExceptionTest : public KernelTest {};

TEST_F(ExceptionTest, ASoftwareExceptionComesBackToTheCatchPoint)
{
    FrameRun run;
    runUnderFrame(run, kernel, [](vxThread *thread) { threadRaise(thread, 4711); });
    EXPECT_EQ(run.ending, 0);
    EXPECT_EQ(run.code, 4711);
    std::vector<std::string> lines = run.lines();
    ASSERT_GE(lines.size(), 1u);
    // One line per frame: function (module+0xOFFSET); the innermost frames are in this test program.
    EXPECT_NE(lines[0].find("(vxmain_tests+0x"), std::string::npos) << lines[0];
}

// An inner handler that returns passes the exception to the outer one, which resumes.
int innerCalls = 0;
int32_t decline(vxException *, void *, int32_t)
{
    ++innerCalls;
    return 0;
}

TEST_F(ExceptionTest, AHandlerThatReturnsPassesTheExceptionOutward)
{
    FrameRun run;
    innerCalls = 0;
    runUnderFrame(run, kernel, [](vxThread *thread) {
        ASSERT_EQ(threadPushHandler(thread, decline, nullptr), 1);
        threadRaise(thread, VX_EXC_SOFTWARE);
    });
    EXPECT_EQ(innerCalls, 1);
    EXPECT_EQ(run.ending, 0);
    EXPECT_EQ(run.code, VX_EXC_SOFTWARE);
}

TEST_F(ExceptionTest, WithoutAResumingHandlerRaiseReturns)
{
    struct Outcome {
        vxKernel *kernel;
        vxStatus raised, elsewhere;
        int32_t pushed, declinedRaise;
    } outcome{kernel, 0, 0, 0, 0};
    vxStatus result = 0;
    kernelRunInThread(
        kernel,
        [](void *argument) -> vxStatus {
            auto *o = static_cast<Outcome *>(argument);
            vxThread *self = kernelCurrentThread(o->kernel);
            o->raised = threadRaise(self, 1);   // no handler pushed
            o->pushed = threadPushHandler(self, decline, nullptr);
            o->declinedRaise = threadRaise(self, 1);
            return 0;
        },
        &outcome, &result);
    EXPECT_EQ(outcome.raised, VX_E_NOT_FOUND);
    EXPECT_EQ(outcome.pushed, 1);
    EXPECT_EQ(outcome.declinedRaise, VX_E_NOT_FOUND);

    // Only the thread itself, and only a thread the kernel created, takes handlers and raises.
    vxThread *self = kernelCurrentThread(kernel);
    EXPECT_EQ(threadPushHandler(self, decline, nullptr), 0);
    EXPECT_EQ(threadRaise(self, 1), VX_E_INVALID_PARM);
    vxCatchArea *resumePoint = reinterpret_cast<vxCatchArea *>(&resumePoint);
    EXPECT_NE(self->ops->catchArea(self, &resumePoint), nullptr);
    EXPECT_EQ(resumePoint, nullptr);
}

TEST_F(ExceptionTest, EveryExceptionCodeHasAText)
{
    const std::pair<int32_t, std::u16string> cases[] = {
        {VX_EXC_ACCESS_VIOLATION, u"Access violation"},   {VX_EXC_BUS_ERROR, u"Bus error"},
        {VX_EXC_DIVIDE_BY_ZERO, u"Divide by zero"},       {VX_EXC_ILLEGAL_INSTRUCTION, u"Illegal instruction"},
        {VX_EXC_STACK_OVERFLOW, u"Stack overflow"},       {VX_EXC_SOFTWARE, u"Software exception"},
    };
    vxErrorContext *errors = kernel->ops->defaultErrorContext(kernel);
    for (const auto &[code, text] : cases) {
        char16_t buffer[256] = {};
        int32_t length = 0;
        ASSERT_EQ(errorMessageText(errors, VX_EXC_MESSAGE_BASE + static_cast<vxStatus>(code), buffer, 256, &length),
                  VX_OK);
        EXPECT_EQ(std::u16string(buffer, length), text) << code;
    }
    EXPECT_EQ(VX_EXC_MESSAGE_BASE + VX_EXC_STACK_OVERFLOW, 0x803fc217u);
}

TEST_F(ExceptionTest, APushThatCannotAllocateInstallsNothing)
{
    kernel->ops->failAllocation(kernel, 2);   // the thread is the first creation, the handler the second
    FrameRun run;
    runUnderFrame(run, kernel, [](vxThread *thread) { threadRaise(thread, 1); });
    kernel->ops->failAllocation(kernel, 0);
    EXPECT_EQ(run.ending, 1);
    EXPECT_EQ(live(), baseline);
}

}  // namespace
