// The launcher's pure parts: the worker thread, the start-up's choice of window stage, the window
// state's reaction to worker messages, the SVG rasteriser, the icon's alpha conversion and the
// embedded assets.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "app.hpp"
#include "assets/assets.hpp"
#include "look.hpp"
#include "startup.hpp"
#include "svg.hpp"
#include "update/manifest.hpp"

namespace zorvan::launcher {
namespace {

using update::MessageReceiver;
using update::MessageSender;
using update::WorkerMessage;
using namespace std::chrono_literals;

// Sizes are passed as text, so a fraction such as "10.5" reaches the parser exactly as written. No
// viewBox is set, so coordinates in the body are plain document units.
std::string svg_of_size(const std::string& width, const std::string& height, const std::string& body = "") {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height + "\">" +
           body + "</svg>";
}

// A ReleaseKeyFault ends the worker without a Failed message, so the receiver learns of the end
// solely from the channel closing.
TEST(Worker, ClosedWithoutAnyMessageEndsTheWaitWithNoMessage) {
    auto receiver =
        start_update_worker([](MessageSender) -> update::PipelineResult { throw update::ReleaseKeyFault{}; });
    auto got = receiver.recv_for(10s);  // ends as soon as the worker's senders are gone
    ASSERT_TRUE(std::holds_alternative<platform::RecvStatus>(got));
    EXPECT_EQ(std::get<platform::RecvStatus>(got), platform::RecvStatus::closed);
}

// ---- worker thread body ----

TEST(Worker, PipelineMessagesComeFirstAndTheLastMessageIsSentByTheThread) {
    // The pipeline never sends its own ending. It sends progress through its sender and returns a
    // result, which the worker thread turns into the final Failed or Close message.
    auto receiver = start_update_worker([](MessageSender messages) -> update::PipelineResult {
        messages.send(WorkerMessage{WorkerMessage::Status{"one"}});
        return update::fail(update::VERIFY, "");
    });
    auto first = receiver.recv_for(10s);
    // std::get throws if the wait timed out and returned a RecvStatus instead, so a missing
    // message fails the test here.
    EXPECT_EQ(std::get<WorkerMessage::Status>(std::get<WorkerMessage>(first).value).text, "one");
    auto last = receiver.recv_for(10s);
    EXPECT_EQ(std::get<WorkerMessage::Failed>(std::get<WorkerMessage>(last).value).sentence, update::VERIFY);
    // Closed, rather than a timeout, shows that no second ending was queued and that no sender is
    // still held.
    EXPECT_EQ(std::get<platform::RecvStatus>(receiver.recv_for(10s)), platform::RecvStatus::closed);

    // A default PipelineResult means success, which the thread reports as Close.
    auto success = start_update_worker([](MessageSender) -> update::PipelineResult { return {}; });
    EXPECT_TRUE(
        std::holds_alternative<WorkerMessage::Close>(std::get<WorkerMessage>(success.recv_for(10s)).value));
}

TEST(Worker, AnAttemptThatThrowsEndsWithTheExtractSentenceButAKeyFaultWithNothing) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        // The sentence expected in the Failed message, or nullopt when the channel must close
        // straight after the "working" status.
        std::optional<update::Sentence> last;
    };
    // The throwers differ in how they can be caught: two derive from std::exception, while the int
    // does not and needs a catch-all. An exception that escaped the thread body would terminate
    // the whole test program.
    const Case cases[] = {
        {"no memory", [] { throw std::bad_alloc(); }, update::EXTRACT},
        {"unconvertible path",
         [] {
             throw std::filesystem::filesystem_error("cannot convert",
                                                     std::make_error_code(std::errc::illegal_byte_sequence));
         },
         update::EXTRACT},
        {"not a std::exception", [] { throw 42; }, update::EXTRACT},
        {"release key fault", [] { throw update::ReleaseKeyFault{}; }, std::nullopt},
    };
    // Captured around the whole loop and dropped unchecked at the end; this test judges the
    // messages alone.
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The thread reads the case by reference, so the table must outlive the attempt. The
        // closed status awaited at the end of each pass arrives after the thrower has run.
        auto receiver = start_update_worker([&c](MessageSender messages) -> update::PipelineResult {
            messages.send(WorkerMessage{WorkerMessage::Status{"working"}});
            c.thrower();
            // Not reached, since each thrower throws. If one returned, the thread would send Close
            // and the check for a Failed message would fail.
            return {};
        });
        auto first = receiver.recv_for(10s);
        ASSERT_TRUE(std::holds_alternative<WorkerMessage>(first));
        auto next = receiver.recv_for(10s);
        if (c.last) {
            ASSERT_TRUE(std::holds_alternative<WorkerMessage>(next));
            EXPECT_EQ(std::get<WorkerMessage::Failed>(std::get<WorkerMessage>(next).value).sentence, *c.last);
            // Replaces the checked Failed message with what follows it, so both kinds of case end
            // in the same closed check below.
            next = receiver.recv_for(10s);
        }
        ASSERT_TRUE(std::holds_alternative<platform::RecvStatus>(next));
        EXPECT_EQ(std::get<platform::RecvStatus>(next), platform::RecvStatus::closed);
    }
    testing::internal::GetCapturedStderr();
}

// ---- start-up's window stage ----

// What the last window stage run was handed (a plain function, as the launcher's module entry is).
int stage_calls = 0;
// Written by recording_stage and reset before each case, because a plain function cannot capture
// the test's locals.
bool stage_saw_failed = false;
// Stands in for the window stage, so these tests need no display. The first message is optional,
// so its presence is tested before the variant is read; a start without one counts as not failed.
int recording_stage(WindowStart start) {
    ++stage_calls;
    stage_saw_failed =
        start.first_message && std::holds_alternative<WorkerMessage::Failed>(start.first_message->value);
    // A value that is neither the 0 of a quiet success nor the 1 of a start-up failure, so seeing
    // it again shows that run_launcher passes the stage's status through unchanged.
    return 7;
}

// An immediate success gives status 0 and no stage call. An immediate failure calls the stage
// once, hands it the Failed message and returns the stage's 7.
TEST(WindowStage, IsReachedOnlyWhenTheFirstMessageIsNotClose) {
    struct Case {
        const char* name;
        WorkerPipeline pipeline;
        int status;
        int calls;
    };
    const WorkerPipeline fails = [](MessageSender) -> update::PipelineResult {
        return update::fail(update::VERIFY, "");
    };
    const Case cases[] = {
        {"current", [](MessageSender) -> update::PipelineResult { return {}; }, 0, 0},
        {"failed", fails, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage_calls = 0;
        stage_saw_failed = false;
        StartupOptions options;
        options.pipeline = c.pipeline;
        EXPECT_EQ(run_launcher({}, options, recording_stage), c.status);
        EXPECT_EQ(stage_calls, c.calls);
        // Ties the flag to the call count: with no call it must still be false from the reset,
        // with one call it must be true.
        EXPECT_EQ(stage_saw_failed, c.calls == 1);
    }
}

TEST(WindowStage, AMissingWindowModuleIsAStartUpFailure) {
    // No window module beside this test program.
    StartupOptions options;
    // The attempt has to fail, because a successful one would end with status 0 before the window
    // module was ever looked for.
    options.pipeline = [](MessageSender) -> update::PipelineResult {
        return update::fail(update::VERIFY, "");
    };
    testing::internal::CaptureStderr();
    const int status = run_launcher({}, options, run_window_module);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    // The error must name the module, so that a user can tell which piece of the installation is
    // missing.
    EXPECT_NE(err.find("zorvan_window"), std::string::npos) << err;
}

// ---- window state ----

struct AppState {
    std::string status;
    // nullopt means no bar is shown. NaN and infinity are legal values here, as the zero-total
    // rows expect.
    std::optional<float> progress;
    bool failed;
    // Checked against the Frame, not the app: closing is a request made to the window, not part of
    // the launcher's state.
    bool close;
};

struct ApplyCase {
    const char* name;
    // Applied in order to one app, so a row can check what an earlier message leaves behind. An
    // empty list checks the initial state.
    std::vector<WorkerMessage> messages;
    AppState expected;
};

void PrintTo(const ApplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ApplyMessage : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyMessage, ChangesTheStateAsTheMessageSays) {
    // The empty logo and receiver suffice because messages are handed to apply_message directly
    // and nothing is painted.
    LauncherApp app(LogoTexture{}, MessageReceiver{}, {});
    Frame frame;
    for (const auto& message : GetParam().messages) app.apply_message(message, frame);
    const AppState& want = GetParam().expected;
    EXPECT_EQ(app.status, want.status);
    EXPECT_EQ(app.failed, want.failed);
    EXPECT_EQ(frame.close_requested(), want.close);
    // An assertion that stops the test, because the comparison below dereferences both optionals.
    ASSERT_EQ(app.progress.has_value(), want.progress.has_value());
    if (want.progress) {
        // NaN compares unequal even to itself, so a plain EXPECT_EQ would fail on the correct
        // result.
        if (std::isnan(*want.progress))
            EXPECT_TRUE(std::isnan(*app.progress));
        else
            EXPECT_EQ(*app.progress, *want.progress);
    }
}

WorkerMessage status(const char* text) {
    return WorkerMessage{WorkerMessage::Status{text}};
}
// Both counts are in bytes; a total of 0 is allowed and produces the NaN and infinity rows.
WorkerMessage progress(std::uint64_t received, std::uint64_t total) {
    return WorkerMessage{WorkerMessage::Progress{received, total}};
}
WorkerMessage failed(update::Sentence sentence) {
    return WorkerMessage{WorkerMessage::Failed{sentence}};
}

// The rows fix two rules that are easy to break. Any later status or failure clears the bar, and a
// failure sticks: a status after Failed replaces the text but leaves failed set. Ratios are stored
// raw, so 0 of 0 is NaN and 1,000,000 of 0 is infinity; keeping the bar within its track is left
// to the drawing.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyMessage,
    ::testing::Values(ApplyCase{"Nothing", {}, {"Checking for updates\u2026", std::nullopt, false, false}},
                      ApplyCase{"Status",
                                {status("Verifying update\u2026")},
                                {"Verifying update\u2026", std::nullopt, false, false}},
                      ApplyCase{"ProgressStart",
                                {progress(0, 157'286'400)},
                                {"Downloading   0.0 / 157.3 MB", 0.0f, false, false}},
                      ApplyCase{"ProgressThird",
                                {progress(52'428'800, 157'286'400)},
                                {"Downloading   52.4 / 157.3 MB", 52428800.0f / 157286400.0f, false, false}},
                      ApplyCase{"ZeroOfZeroIsStoredUnclamped",
                                {progress(0, 0)},
                                {"Downloading   0.0 / 0.0 MB", std::nanf(""), false, false}},
                      ApplyCase{"SomeOfZeroIsInfinite",
                                {progress(1'000'000, 0)},
                                {"Downloading   1.0 / 0.0 MB", INFINITY, false, false}},
                      ApplyCase{"StatusAfterProgressHidesTheBar",
                                {progress(5, 10), status("Verifying update\u2026")},
                                {"Verifying update\u2026", std::nullopt, false, false}},
                      ApplyCase{"FailedClearsProgress",
                                {progress(5, 10), failed(update::INTERRUPTED)},
                                {std::string(update::INTERRUPTED), std::nullopt, true, false}},
                      ApplyCase{"StatusAfterFailedKeepsFailed",
                                {failed(update::REACH), status("late")},
                                {"late", std::nullopt, true, false}},
                      ApplyCase{"CloseAsksTheWindowToCloseAndChangesNothingElse",
                                {status("Applying update\u2026"), WorkerMessage{WorkerMessage::Close{}}},
                                {"Applying update\u2026", std::nullopt, false, true}}),
    [](const auto& info) { return info.param.name; });

// A megabyte is 1,000,000 bytes here: 52,428,800 bytes is 52.4288, shown as 52.4. Dividing by
// 1,048,576 would show 50.0.
TEST(ProgressText, UsesDecimalMegabytesWithOneDigitAndThreeSpaces) {
    EXPECT_EQ(progress_text(52'428'800, 157'286'400), "Downloading   52.4 / 157.3 MB");
    EXPECT_EQ(progress_text(0, 157'286'400), "Downloading   0.0 / 157.3 MB");
    // The largest count needs double precision. A float near 1.8e13 moves in steps of about two
    // million and could not hold the last digits, let alone the .6.
    EXPECT_EQ(progress_text(UINT64_MAX, UINT64_MAX), "Downloading   18446744073709.6 / 18446744073709.6 MB");
    // Both counts convert to float exactly and their ratio is one third, so this is the correctly
    // rounded value that the ProgressThird row also relies on.
    EXPECT_EQ(static_cast<float>(52'428'800) / static_cast<float>(157'286'400), 0.33333334f);
}

// ---- SVG rasteriser ----

TEST(RasterizeSvg, RoundsHalvesAwayFromZero) {
    // Rounding halves to even would give 10 here, so 10.5 tells the two rules apart.
    auto image = rasterize_svg(svg_of_size("10.5", "10.5"), {}, 1.0f);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 11u);
    EXPECT_EQ(image->height, 11u);
    // The natural size keeps the document's fraction; only the surface is rounded to whole pixels.
    EXPECT_FLOAT_EQ(image->natural_width, 10.5f);
    EXPECT_EQ(image->pixels.size(), 11u * 11u * 4u);
}

// Converting a negative, NaN or too large float straight to an unsigned integer is undefined in
// C++, so the function must settle those inputs itself: NaN and negatives become 0, large values
// the maximum.
TEST(RasterizeSvg, SizeRoundingSaturates) {
    EXPECT_EQ(round_to_u32(2.5f), 3u);
    EXPECT_EQ(round_to_u32(2.4999f), 2u);
    EXPECT_EQ(round_to_u32(-3.0f), 0u);
    EXPECT_EQ(round_to_u32(std::nanf("")), 0u);
    // The largest float below 2^32, which must convert exactly and not be caught by the upper
    // limit.
    EXPECT_EQ(round_to_u32(4294967040.0f), 4294967040u);
    EXPECT_EQ(round_to_u32(5e9f), 4294967295u);
    EXPECT_EQ(round_to_u32(INFINITY), 4294967295u);
}

TEST(RasterizeSvg, RefusedSurfaceNamesTheSize) {
    auto zero = rasterize_svg(svg_of_size("32", "32"), {}, 0.01f);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "Failed to create SVG Pixmap of size 0x0");
    // One empty side is enough for a refusal: 100 * 0.02 is 2, but 20 * 0.02 is 0.4 and rounds to
    // 0.
    auto flat = rasterize_svg(svg_of_size("100", "20"), {}, 0.02f);
    ASSERT_FALSE(flat);
    EXPECT_EQ(flat.error(), "Failed to create SVG Pixmap of size 2x0");
    // 32 * 1e9 is far above the 32-bit range, so both sides saturate, and the result must be an
    // error rather than an attempt at a huge buffer.
    auto huge = rasterize_svg(svg_of_size("32", "32"), {}, 1e9f);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "Failed to create SVG Pixmap of size 4294967295x4294967295");
}

TEST(RasterizeSvg, UnreadableDocumentsGiveAParseMessageNotTheSurfaceOne) {
    // The third document has a zero byte inside it, so its length is given explicitly (26 + 1 + 28
    // + 6 = 61); built from the bare literal, the view would stop at that byte.
    const std::string_view cases[] = {
        "this is not an SVG document",
        "<svgx width='4' height='4'/>",
        std::string_view("<svg width='4' height='4'>\0<rect width='4' height='4'/></svg>", 61),
        "",
    };
    for (const std::string_view bytes : cases) {
        auto image = rasterize_svg(bytes, {}, 1.0f);
        ASSERT_FALSE(image) << bytes;
        EXPECT_EQ(image.error().rfind("Failed to parse SVG: ", 0), 0u) << image.error();
    }
}

TEST(RasterizeSvg, PixelsArePremultipliedInRgbaOrder) {
    const auto svg = svg_of_size("4", "2",
                                 "<rect x='0' y='0' width='2' height='2' fill='#ffffff' fill-opacity='0.5'/>"
                                 "<rect x='2' y='0' width='2' height='2' fill='#ff8000'/>");
    auto image = rasterize_svg(svg, {}, 1.0f);
    ASSERT_TRUE(image) << image.error();
    // Rows are packed without padding, four pixels of four bytes each, so px(3, 1, 0) reads byte
    // (1 * 4 + 3) * 4 = 28. The cast makes failures print numbers instead of characters.
    const auto px = [&](int x, int y, int c) { return int(image->pixels[(y * 4 + x) * 4 + c]); };
    // Half of 255 is 127.5, so either neighbouring value is accepted; the colour checks then
    // compare with the actual alpha.
    EXPECT_NEAR(px(0, 0, 3), 128, 1);
    EXPECT_EQ(px(0, 0, 0), px(0, 0, 3));  // white at half opacity: colour equals alpha, not 255
    EXPECT_EQ(px(0, 0, 1), px(0, 0, 3));
    EXPECT_EQ(px(0, 0, 2), px(0, 0, 3));
    EXPECT_EQ(px(3, 1, 0), 255);  // red first
    EXPECT_EQ(px(3, 1, 1), 128);
    EXPECT_EQ(px(3, 1, 2), 0);
    EXPECT_EQ(px(3, 1, 3), 255);
}

TEST(RasterizeSvg, ScaleStretchesTheWholeDocumentOntoTheSurface) {
    // 3 x 1 at scale 0.5 rounds to 2 x 1: the right half must still reach the last column.
    const auto svg = svg_of_size("3", "1", "<rect x='1.5' y='0' width='1.5' height='1' fill='#0000ff'/>");
    // The horizontal factor is 2/3, surface width over document width, not the 0.5 asked for. The
    // rectangle from 1.5 to 3 thus lands on 1 to 2, exactly the second pixel; at 0.5 it would
    // cover 0.75 to 1.5 and blur both.
    auto image = rasterize_svg(svg, {}, 0.5f);
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->width, 2u);
    EXPECT_EQ(image->pixels[4 + 2], 255);  // blue in the second pixel
    EXPECT_EQ(image->pixels[0 + 3], 0);    // transparent first pixel
}

TEST(EmbeddedAssets, RasteriseAtTheirDeclaredSizes) {
    auto icon = rasterize_svg(assets::icon_svg(), {}, 1.0f);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    EXPECT_EQ(icon->natural_width, 32.0f);
    auto logo = rasterize_svg(assets::logo_svg(), {}, 1.0f);
    ASSERT_TRUE(logo) << logo.error();
    EXPECT_EQ(logo->width, 1641u);
    EXPECT_EQ(logo->height, 726u);

    // The logo is gold on transparent: opaque pixels have more red than blue, the corners are empty.
    std::size_t opaque = 0;
    for (std::size_t i = 0; i < logo->pixels.size(); i += 4) {
        // Only fully opaque pixels are compared: on faint edges, premultiplied and rounded
        // channels can come out equal.
        if (logo->pixels[i + 3] == 255) {
            ++opaque;
            EXPECT_GT(logo->pixels[i], logo->pixels[i + 2]);
        }
    }
    // Without a minimum the colour check above would pass on a blank image. A twentieth of the
    // surface is 59,568 pixels.
    EXPECT_GT(opaque, 1641u * 726u / 20);
    // Alpha is the fourth byte of a pixel, so these two checks read the top-left and bottom-right
    // corners.
    EXPECT_EQ(logo->pixels[3], 0);
    EXPECT_EQ(logo->pixels.back(), 0);
}

TEST(EmbeddedAssets, LogoAndIconCarryTheirStructure) {
    const std::string logo(assets::logo_svg());
    for (const char* part :
         {"viewBox=\"0 0 1641 726\"", "role=\"img\"", "ZORVAN \u2014 dourado principal", "translate(-268 -2)",
          "fill-rule=\"evenodd\"", "y1=\"74\"", "y2=\"655\"", "gradientUnits=\"userSpaceOnUse\""})
        EXPECT_NE(logo.find(part), std::string::npos) << part;
    std::size_t paths = 0;
    // Searching from at + 1 steps past the match just counted; searching from at would find the
    // same one forever.
    for (auto at = logo.find("<path"); at != std::string::npos; at = logo.find("<path", at + 1)) ++paths;
    EXPECT_EQ(paths, 7u);
    // With no text elements, the logo looks the same whatever fonts are available.
    EXPECT_EQ(logo.find("<text"), std::string::npos);

    const std::string icon(assets::icon_svg());
    for (const char* part : {"width=\"32\"", "viewBox=\"0 0 256 256\"", "<title>Zorvan</title>",
                             "id=\"gold\"", "id=\"night\"", "stroke=\"#080f1c\""})
        EXPECT_NE(icon.find(part), std::string::npos) << part;
    // The exact byte count catches a truncated or swapped font, and has to be updated whenever the
    // font file is.
    EXPECT_EQ(assets::alegreya_regular_ttf().size(), 255'968u);
}

TEST(IconResource, IcoHoldsTheTenPngImagesAndTheScriptNamesOnlyIconGroupOne) {
    std::ifstream file(std::string(ZORVAN_ASSETS_DIR) + "/icons/zorvan.ico", std::ios::binary);
    const std::vector<unsigned char> ico((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
    // A 6-byte header and ten 16-byte directory entries must fit before anything is indexed, as
    // the readers below do no bounds checks.
    ASSERT_GT(ico.size(), 6u + 16u * 10u);
    // ICO numbers are little-endian: the low byte comes first and the shift binds tighter than the
    // or.
    const auto u16 = [&](std::size_t at) { return unsigned(ico[at] | ico[at + 1] << 8); };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(u16(0), 0u);
    EXPECT_EQ(u16(2), 1u);  // icon
    ASSERT_EQ(u16(4), 10u);
    const unsigned sizes[] = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};
    for (std::size_t i = 0; i < 10; ++i) {
        const std::size_t entry = 6 + 16 * i;
        // The width field is a single byte, so the format writes 256 as 0.
        EXPECT_EQ(ico[entry] == 0 ? 256u : ico[entry], sizes[i]);
        EXPECT_EQ(u16(entry + 6), 32u);  // bits per pixel
        const std::size_t offset = u32(entry + 12);
        // The image's offset and length come from the file itself, so they are checked against its
        // size before the bytes at that offset are read.
        ASSERT_LE(offset + u32(entry + 8), ico.size());
        // A PNG signature starts with a non-ASCII byte, and the letters follow at offset 1.
        EXPECT_EQ(std::string(ico.begin() + offset + 1, ico.begin() + offset + 4), "PNG");
        // The PNG's own header agrees with the entry.
        EXPECT_EQ(ico[offset + 16 + 2] << 8 | ico[offset + 16 + 3], int(sizes[i]));
    }
    std::ifstream rc(std::string(ZORVAN_ASSETS_DIR) + "/icons/zorvan.rc");
    const std::string script((std::istreambuf_iterator<char>(rc)), std::istreambuf_iterator<char>());
    // Comparing the whole script means that any additional resource or a different group number
    // fails the test.
    EXPECT_EQ(script, "1 ICON \"zorvan.ico\"\n");
}

// ---- icon alpha ----

TEST(StraightAlpha, UndoesPremultiplicationAndKeepsTheEnds) {
    const std::vector<std::uint8_t> in = {
        10,  20,  30, 0,    // transparent: copied as is
        1,   2,   3,  255,  // opaque: copied as is
        64,  32,  0,  128,  // half: scaled back up (64 * 255/128 + 0.5 = 128.0)
        200, 100, 40, 100,  // colour above alpha: clamped at 255
        0,   1,   1,  3,    // small alpha: 1 * 85 + 0.5 = 85
    };
    const auto out = to_straight_alpha(in);
    // In the fourth pixel 200 and 100 exceed or reach the alpha of 100 and end at 255, while 40 *
    // 255 / 100 + 0.5 = 102.5 is cut to 102. Alpha itself is never changed.
    const std::vector<std::uint8_t> want = {10, 20,  30,  0,   1,   2,   3, 255, 128, 64,
                                            0,  128, 255, 255, 102, 100, 0, 85,  85,  3};
    EXPECT_EQ(out, want);
}

TEST(Fonts, AlegreyaComesFirstAtEmSquareSizes) {
    // Alegreya: 1000 units per em, ascender 1016, descender -345.
    EXPECT_FLOAT_EQ(toolkit_font_size(18), 18.0f * 1361.0f / 1000.0f);

    // ImGui keeps its IO and font atlas in the current context, so one must exist before GetIO is
    // called.
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // At scale 2 the 18-pixel font becomes 2 * 18 * 1.361 = 48.996, because the toolkit's size
    // spans ascender to descender (1016 + 345 = 1361 units) and not the em square.
    const LauncherFonts fonts = install_fonts(io, 2.0f);
    // Glyphs can be looked up only once the atlas is built, so this must precede the checks below.
    ASSERT_TRUE(io.Fonts->Build());
    EXPECT_FLOAT_EQ(fonts.size18->FontSize, 2.0f * 18.0f * 1.361f);
    EXPECT_FLOAT_EQ(fonts.size16->FontSize, 2.0f * 16.0f * 1.361f);
    // The toolkit's own font has no ellipsis and is monospaced: both glyphs here are Alegreya's.
    EXPECT_NE(fonts.size18->FindGlyphNoFallback(0x2026), nullptr);
    EXPECT_NE(fonts.size18->FindGlyphNoFallback('i')->AdvanceX,
              fonts.size18->FindGlyphNoFallback('M')->AdvanceX);
    // Used in place, and taken back before the atlas goes.
    EXPECT_EQ(io.Fonts->ConfigData[0].FontData, assets::alegreya_regular_ttf().data());
    EXPECT_EQ(io.Fonts->ConfigData[2].FontData, assets::alegreya_regular_ttf().data());
    // Must run before DestroyContext. The atlas frees the font data it still points to, and these
    // bytes are embedded in the program, not allocated from the heap.
    release_fonts(io);
    EXPECT_EQ(io.Fonts->ConfigData[0].FontData, nullptr);
    ImGui::DestroyContext();
}

}  // namespace
}  // namespace zorvan::launcher
