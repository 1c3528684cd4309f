"""Where the real program keeps its files: beside a copy in a folder its user may write (the
other end-to-end tests), and in the user's own folders when it is installed or its folder
is not the user's, reading the settings beside it until it has saved its own."""

import os
import shutil
import signal
import stat
import subprocess

from e2e_support import (PROGRAMS, ProgramTestCase, main, settings_text, wait_until)

ORDINARY_USER = 65534  # nobody: the superuser may write any folder


def as_ordinary_user():
    os.setgroups([])
    os.setgid(ORDINARY_USER)
    os.setuid(ORDINARY_USER)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def worker_started(pid):
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().startswith("gradovik-worker"):
                    return True
        except OSError:
            pass
    return False


class PlacesTest(ProgramTestCase):
    def run_program(self, program, environment, user=None, until=None):
        """Starts program with environment in place of the suite's own home and XDG folders,
        waits for its worker (and for until() when given) and ends it with SIGTERM, at which
        it saves its settings; its exit status."""
        inherited = {name: value for name, value in os.environ.items()
                     if not name.startswith("XDG_") and name not in ("HOME", "DISPLAY")}
        environment = dict(inherited, **environment, QT_QPA_PLATFORM="offscreen",
                           DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/gradovik-test-bus")
        if user is not None:
            self.share_suppressions(environment)
        output = open(os.path.join(self.folder, "gradovik.out"), "wb")
        process = subprocess.Popen([program], cwd="/", env=environment, preexec_fn=user,
                                   stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: process.poll() is not None or worker_started(process.pid), 15,
                       "the worker's start")
            if until is not None:
                wait_until(lambda: process.poll() is not None or until(), 15, "the readings")
            self.assertIsNone(process.poll(), "the program ended early")
            process.send_signal(signal.SIGTERM)
            return process.wait(timeout=20)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            output.close()

    def share_suppressions(self, environment):
        """ThreadSanitizer ends a program that cannot read its suppressions: the ordinary
        user gets a copy in the test's folder, as the checkout may be closed to them."""
        if "TSAN_OPTIONS" not in environment:
            return
        options = environment["TSAN_OPTIONS"].split(":")
        for i, option in enumerate(options):
            if option.startswith("suppressions="):
                copy = os.path.join(self.folder, "tsan.supp")
                shutil.copyfile(option.split("=", 1)[1], copy)
                os.chmod(copy, 0o644)
                options[i] = "suppressions=" + copy
        environment["TSAN_OPTIONS"] = ":".join(options)

    def program_in(self, folder):
        os.makedirs(folder, exist_ok=True)
        program = os.path.join(folder, "gradovik")
        shutil.copy2(PROGRAMS["gradovik"], program)
        return program

    def test_read_only_folder_keeps_the_files_in_the_users_xdg_folders(self):
        """An ordinary user's copy in a folder that is not theirs, with and without the XDG
        variables; the settings beside it are read and the user's own file is saved."""
        os.chmod(self.folder, 0o755)
        bin_folder = os.path.join(self.folder, "bin")
        program = self.program_in(bin_folder)
        with open(os.path.join(bin_folder, "Gradovik.ini"), "w", encoding="utf-8") as f:
            f.write(settings_text("/nonexistent/ttyGRADOVIK", interval=7, log=0))
        os.chmod(bin_folder, 0o555)
        try:
            self.check_xdg_places(program, bin_folder)
        finally:
            os.chmod(bin_folder, 0o755)

    def check_xdg_places(self, program, bin_folder):
        root = os.geteuid() == 0
        for variables in (False, True):
            with self.subTest(xdg_variables=variables):
                home = os.path.join(self.folder, f"home-{variables}")
                os.mkdir(home)
                if root:
                    os.chown(home, ORDINARY_USER, ORDINARY_USER)
                environment = {"HOME": home}
                config, state = f"{home}/.config", f"{home}/.local/state"
                if variables:
                    config, state = f"{home}/conf", f"{home}/st"
                    environment.update(XDG_CONFIG_HOME=config, XDG_STATE_HOME=state)
                status = self.run_program(program, environment,
                                          as_ordinary_user if root else None)
                self.assertEqual(status, 0)
                with open(f"{config}/gradovik/Gradovik.ini", encoding="utf-8") as f:
                    self.assertIn("\nInterval = 7\n", f.read(), "the settings read beside it")
                for folder in (config, f"{config}/gradovik", state, f"{state}/gradovik"):
                    self.assertEqual(mode(folder), 0o700, folder)
                self.assertEqual(sorted(os.listdir(bin_folder)), ["Gradovik.ini", "gradovik"])

    def test_installed_program_logs_in_the_state_folder_even_where_it_may_write(self):
        """A program with its menu entry beside it, run by whoever runs the suite: the
        settings and the log go to the XDG folders, nothing beside the program."""
        sim = self.start_sim("ds18b20 serial=000005C4B3A2 temp=21.5\n")
        prefix = os.path.join(self.folder, "usr")
        program = self.program_in(os.path.join(prefix, "bin"))
        os.makedirs(os.path.join(prefix, "share/applications"))
        open(os.path.join(prefix, "share/applications/gradovik.desktop"), "w").close()
        config, state = os.path.join(self.folder, "conf"), os.path.join(self.folder, "state")
        with open(os.path.join(prefix, "bin/Gradovik.ini"), "w", encoding="utf-8") as f:
            f.write(settings_text(sim.link, log=1))
        log = os.path.join(state, "gradovik/DS18B20_Gradovik.log")

        environment = {"HOME": os.path.join(self.folder, "home"), "XDG_CONFIG_HOME": config,
                       "XDG_STATE_HOME": state}
        status = self.run_program(program, environment,
                                  until=lambda: os.path.exists(log) and os.path.getsize(log) > 3)
        self.assertEqual(status, 0)
        with open(log, "rb") as f:
            self.assertIn("28-000005C4B3A2".encode(), f.read())
        with open(os.path.join(config, "gradovik/Gradovik.ini"), encoding="utf-8") as f:
            self.assertIn(f"Port = {sim.link}\n", f.read())
        self.assertEqual(sorted(os.listdir(os.path.join(prefix, "bin"))),
                         ["Gradovik.ini", "gradovik"])


if __name__ == "__main__":
    main()
