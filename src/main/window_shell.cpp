#include "window_shell.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace zorvan::launcher {

namespace {

using Clock = std::chrono::steady_clock;

// Continuous repaint never goes faster than this, even where vertical sync is missing (Xvfb).
constexpr auto ANIMATION_FRAME = std::chrono::microseconds(16'667);
// A renderer on the processor pays for each frame in CPU time; 25 a second still animate smoothly.
constexpr auto SOFTWARE_ANIMATION_FRAME = std::chrono::microseconds(40'000);

bool is_software_renderer(const char* renderer) {
    if (!renderer) return false;
    for (const char* name : {"llvmpipe", "softpipe", "swrast"})
        if (std::strstr(renderer, name)) return true;
    return false;
}

// Key presses are latched by our own callbacks: the toolkit's backend only samples whether a key is
// down, and a press and its release often arrive in the same batch of events.
struct InputLatch {
    bool enter = false;
    bool escape = false;
    bool copy = false;
    bool any = false;
};
InputLatch latch;

void on_key(GLFWwindow*, int key, int, int action, int mods) {
    latch.any = true;
    if (action != GLFW_PRESS) return;
    if (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER) latch.enter = true;
    if (key == GLFW_KEY_ESCAPE) latch.escape = true;
    if (key == GLFW_KEY_C && (mods & GLFW_MOD_CONTROL)) latch.copy = true;
}
void on_char(GLFWwindow*, unsigned int) {
    latch.any = true;
}
void on_mouse_button(GLFWwindow*, int, int, int) {
    latch.any = true;
}
void on_cursor_pos(GLFWwindow*, double, double) {
    latch.any = true;
}
void on_scroll(GLFWwindow*, double, double) {
    latch.any = true;
}
void on_cursor_enter(GLFWwindow*, int) {
    latch.any = true;
}
void on_focus(GLFWwindow*, int) {
    latch.any = true;
}
void on_refresh(GLFWwindow*) {
    latch.any = true;
}
void on_framebuffer_size(GLFWwindow*, int, int) {
    latch.any = true;
}

// A scale the window has not taken yet (0: none), set from any thread. The mutex keeps a wake-up
// from reaching GLFW while it is being torn down.
std::atomic<float> pending_scale{0};
std::mutex wake_mutex;
bool window_open = false;

void on_content_scale(GLFWwindow*, float scale_x, float) {
    content_scale_changed(scale_x);
}

std::string glfw_error(const char* what) {
    const char* description = nullptr;
    glfwGetError(&description);
    std::string text = what;
    if (description) {
        text += ": ";
        text += description;
    }
    return text;
}

// Tears down whatever was set up, in reverse order, however far start-up got.
struct Session {
    bool glfw = false;
    GLFWwindow* window = nullptr;
    bool imgui = false;
    bool glfw_backend = false;
    bool gl_backend = false;
    std::unique_ptr<ShellApp> app;

    ~Session() {
        {
            std::lock_guard lock(wake_mutex);
            window_open = false;
        }
        pending_scale = 0;
        app.reset();  // frees the app's textures while the GL context is current
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        if (imgui) ImGui::DestroyContext();
        if (window) glfwDestroyWindow(window);
        if (glfw) glfwTerminate();
        latch = {};
    }
};

void center_on_primary_monitor(GLFWwindow* window) {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (!monitor) {
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        if (count > 0) monitor = monitors[0];
    }
    if (!monitor) return;
    const GLFWvidmode* mode = glfwGetVideoMode(monitor);
    if (!mode) return;
    int mx = 0, my = 0, width = 0, height = 0;
    glfwGetMonitorPos(monitor, &mx, &my);
    glfwGetWindowSize(window, &width, &height);
    glfwSetWindowPos(window, mx + (mode->width - width) / 2, my + (mode->height - height) / 2);
}

// Takes the new scale between two frames: the app's fonts in the atlas again, the renderer's atlas
// texture made anew from it, and the window at its logical size in the new pixels. The renderer makes
// its first texture in the first frame, so a scale is taken only after that.
void take_scale(GLFWwindow* window, const WindowOptions& options, ShellApp& app, float scale) {
    app.rescale(ImGui::GetIO(), scale);
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    glfwSetWindowSize(window, static_cast<int>(std::lround(options.inner_width * scale)),
                      static_cast<int>(std::lround(options.inner_height * scale)));
}

}  // namespace

void content_scale_changed(float scale) {
    if (!(scale > 0)) return;
    std::lock_guard lock(wake_mutex);
    if (!window_open) return;
    pending_scale = scale;
    glfwPostEmptyEvent();
}

std::expected<void, std::string> run_window(std::string_view app_name, const WindowOptions& options,
                                            const CreateApp& create) {
    Session session;
    if (!glfwInit()) return std::unexpected(glfw_error("Failed to initialise GLFW"));
    session.glfw = true;

    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // A fixed-size window: GLFW sets equal minimum and maximum sizes, so no maximise button either.
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    glfwWindowHint(GLFW_SAMPLES, 0);
    glfwWindowHint(GLFW_DOUBLEBUFFER, GLFW_TRUE);

    std::string title(app_name);
    session.window =
        glfwCreateWindow(static_cast<int>(options.inner_width), static_cast<int>(options.inner_height),
                         title.c_str(), nullptr, nullptr);
    if (!session.window) return std::unexpected(glfw_error("Failed to create the window"));
    GLFWwindow* window = session.window;
    {
        std::lock_guard lock(wake_mutex);
        window_open = true;
    }
    if (options.centered) center_on_primary_monitor(window);
    if (options.icon && options.icon->width > 0 && options.icon->height > 0) {
        GLFWimage image{static_cast<int>(options.icon->width), static_cast<int>(options.icon->height),
                        const_cast<unsigned char*>(options.icon->rgba.data())};
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(options.vsync ? 1 : 0);
    const auto animation_frame = is_software_renderer(reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
                                     ? SOFTWARE_ANIMATION_FRAME
                                     : ANIMATION_FRAME;

    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetMouseButtonCallback(window, on_mouse_button);
    glfwSetCursorPosCallback(window, on_cursor_pos);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetCursorEnterCallback(window, on_cursor_enter);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetWindowRefreshCallback(window, on_refresh);
    glfwSetFramebufferSizeCallback(window, on_framebuffer_size);
    glfwSetWindowContentScaleCallback(window, on_content_scale);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    session.imgui = true;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is saved between runs
    io.LogFilename = nullptr;
    // The toolkit chains to the callbacks installed above.
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true))
        return std::unexpected("Failed to set up the GLFW backend");
    session.glfw_backend = true;
    if (!ImGui_ImplOpenGL3_Init("#version 130"))
        return std::unexpected("Failed to set up the OpenGL backend");
    session.gl_backend = true;

    float scale_x = 1, scale_y = 1;
    glfwGetWindowContentScale(window, &scale_x, &scale_y);
    float scale = scale_x > 0 ? scale_x : 1.0f;

    Frame creation_frame;
    creation_frame.set_scale(scale);
    CreationContext context{io, scale, creation_frame};
    auto app = create(context);
    if (!app) return std::unexpected(app.error());
    session.app = std::move(*app);
    if (creation_frame.close_requested()) return {};

    glfwShowWindow(window);

    constexpr auto NO_DEADLINE = Clock::time_point::max();  // wait for input only
    Clock::time_point deadline = Clock::now();
    bool painted = false;
    while (!glfwWindowShouldClose(window)) {
        // Sleep until the requested time or the next input; never spin.
        while (!latch.any && pending_scale == 0 && !glfwWindowShouldClose(window)) {
            if (deadline == NO_DEADLINE) {
                glfwWaitEvents();
                continue;
            }
            auto now = Clock::now();
            if (now >= deadline) {
                glfwPollEvents();
                break;
            }
            glfwWaitEventsTimeout(std::chrono::duration<double>(deadline - now).count());
        }
        if (glfwWindowShouldClose(window)) break;

        if (const float next = painted ? pending_scale.exchange(0) : 0; next > 0 && next != scale) {
            scale = next;
            take_scale(window, options, *session.app, scale);
            latch.any = true;  // one more frame once the new size has arrived
        }

        const bool had_input = latch.any;
        Frame frame;
        frame.set_scale(scale);
        frame.set_keys(latch.enter, latch.escape, latch.copy);
        latch = {};

        const auto frame_start = Clock::now();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        session.app->update(frame);
        ImGui::Render();
        int fb_width = 0, fb_height = 0;
        glfwGetFramebufferSize(window, &fb_width, &fb_height);
        glViewport(0, 0, fb_width, fb_height);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        painted = true;
        if (frame.close_requested()) break;

        const auto now = Clock::now();
        deadline = NO_DEADLINE;
        auto propose = [&](Clock::time_point when) { deadline = std::min(deadline, when); };
        if (frame.animating()) propose(frame_start + animation_frame);
        if (auto delay = frame.repaint_request()) propose(now + *delay);
        // The toolkit sees a click only in the frame after the press; give input one more frame.
        if (had_input) propose(now);
    }
    return {};
}

}  // namespace zorvan::launcher
