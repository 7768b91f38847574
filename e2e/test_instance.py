"""The release program itself: one instance, whatever the session bus does."""

import os
import subprocess
import time

from harness import APP, HERE, OUT, PYTHON, ShellCase, main, wait_for


def shoot(env, name):
    """The whole screen into e2e/out/<build>/`name`, for a person to look at."""
    os.makedirs(OUT, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(OUT, name)], env=env, timeout=20,
                   check=True, capture_output=True)


class InstanceCase(ShellCase):
    def start_release(self, *args):
        proc = self.spawn([APP, *args], env=self.release_env())
        window = self.xdo.wait_window()
        return proc, window


class InstanceTests(InstanceCase):
    def test_second_launch_restores_and_focuses_the_first(self):
        first, window = self.start_release()
        # Something else has the focus, and our window is minimised (unmapped: there is no
        # window manager under Xvfb to iconify it).
        other = self.spawn([PYTHON, os.path.join(HERE, "drag_source.py"), "--plain", "0", "600"])
        other_window = self.xdo.wait_window("^e2e drag source$")
        self.xdo("windowfocus", "--sync", other_window)
        self.xdo("windowminimize", window, check=False)
        self.xdo("windowunmap", "--sync", window)
        self.assertEqual(self.xdo.windows(), [])

        second_home = os.path.join(self.tmp, "second-home")
        env = self.release_env(dict(self.env, TESSURO_HOME=second_home))
        second = subprocess.run([APP, "/videos/clip.mp4"], env=env, capture_output=True,
                                text=True, timeout=20)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertFalse(os.path.exists(second_home), "the second launch touched its data folder")

        wait_for(lambda: self.xdo.windows() == [window], 10, what="the window to come back")
        focus = wait_for(lambda: int(self.xdo("getwindowfocus", "-f")) == window and window, 10,
                         what="the window to take the focus")
        self.assertEqual(focus, window)
        self.assertIsNone(first.poll(), "the first instance ended")
        self.assertEqual(len(self.xdo.windows()), 1)

    def test_first_launch_with_a_path_argument_opens_the_window(self):
        proc, window = self.start_release("/videos/clip.mp4", "--automation")
        self.assertEqual(self.xdo("getwindowname", window), "Tessuro")
        time.sleep(1)
        self.assertIsNone(proc.poll(), "the program ended")
        # The release program never lets WebDriver in.
        self.assertEqual(self.xdo.windows(), [window])

    def data_tree(self):
        """Every file and folder of the data root, with its size and modification time."""
        tree = {}
        for folder, dirs, files in os.walk(self.home):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                tree[os.path.relpath(path, self.home)] = (st.st_size, st.st_mtime_ns)
        return tree

    def test_without_a_session_bus_a_second_launch_leaves_the_first_its_data(self):
        env = self.release_env(dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path="
                                             + os.path.join(self.tmp, "none")))
        first = self.spawn([APP], env=env)
        window = self.xdo.wait_window()
        time.sleep(2)  # setup done: the first instance is idle
        before = self.data_tree()

        second = self.spawn([APP], env=env)
        # Started from a launcher nobody reads standard error: the words show in a message.
        dialog = self.xdo.wait_window("^Tessuro is already running$", timeout=20)
        self.assertIn("Tessuro is already running", self.xdo("getwindowname", dialog))
        shoot(self.env, "second-launch-without-bus.png")
        self.assertIsNone(second.poll(), "the second launch ended before the message was read")
        self.xdo("windowfocus", "--sync", dialog)
        self.xdo("key", "Return")
        wait_for(lambda: second.poll() is not None, 20, what="the second launch to end")
        self.assertNotEqual(second.returncode, 0)
        self.assertEqual(second.communicate(timeout=10)[1], "Tessuro is already running\n")
        self.assertEqual(self.data_tree(), before, "the second launch touched the data folder")
        self.assertIsNone(first.poll(), "the first instance ended")
        self.assertEqual(self.xdo.windows(), [window])

        # Once the first has ended, a launch runs again.
        first.terminate()
        self.assertEqual(first.wait(10), 0)
        third = self.spawn([APP], env=env)
        self.xdo.wait_window()
        self.assertIsNone(third.poll())

    def test_a_failed_bus_registration_is_reported_in_our_words(self):
        # A bus that lets anyone connect but nobody own the application's name.
        socket_path = os.path.join(self.tmp, "bus")
        config = os.path.join(self.tmp, "bus.conf")
        with open(config, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket_path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <deny own="com.orbelkan.tessuro"/>
  </policy>
</busconfig>
""")
        self.spawn(["dbus-daemon", "--nofork", "--config-file=" + config])
        wait_for(lambda: os.path.exists(socket_path), 10, what="the bus")
        env = self.release_env(dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + socket_path))
        result = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(result.stderr.startswith("Tessuro failed to start: "), result.stderr)
        self.assertIn("AccessDenied", result.stderr)
        self.assertNotIn("Failed to register", result.stderr)
        self.assertFalse(os.path.exists(self.home), "the failed start touched the data folder")


if __name__ == "__main__":
    main()
