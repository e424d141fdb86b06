#!/usr/bin/python3
'''The updater end to end, driven through WebKitWebDriver like a user would.

Run by run.sh inside its private network namespace, where 192.168.4.1 is a loopback
address of the fake glasses. Starts Xvfb, a private system bus with the fake BlueZ, a
loopback HTTP server with a random firmware image and the fake glasses' Wi-Fi side,
then takes the wizard from the download to the installed update. Afterwards it checks
what the glasses received, the program's progress lines on standard output and the
shell's log file.

    e2e_test.py PATH/TO/quvex-firmware-updater
'''

import datetime
import http.server
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(REPO / 'tests' / 'support'))
import desktop  # noqa: E402
import fake_bluez  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402
from selenium.webdriver.webkitgtk.options import Options  # noqa: E402
from selenium.webdriver.webkitgtk.service import Service  # noqa: E402

GLASSES_IP = '192.168.4.1'
PRODUCT = 'Quvex Firmware Updater'
IDENTIFIER = 'com.quvex.firmwareupdater'
CHOOSER_TITLE = 'Choose a Bluetooth Device'
# The fake's object layout and commands, as its template defines them.
from bluez_template import DEVICE, PHONE, NOTIFY, WRITE, START_OTA  # noqa: E402
# Four whole 65536-byte pieces and a remainder.
FIRMWARE_SIZE = 300 * 1024 + 17
LOG_LINE = re.compile(r'\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]\n]+\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] .*')


# Intervals of one second, the countdowns' tick, run fifty times as fast.
FAST_COUNTDOWN = """
const setIntervalAsUsual = window.setInterval;
window.setInterval = (handler, ms, ...rest) => setIntervalAsUsual(handler, ms === 1000 ? 20 : ms, ...rest);
"""


class Failed(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)


def only_loopback():
    return [name for _, name in socket.if_nameindex()] == ['lo']


def serve_firmware(data):
    '''A loopback HTTP server with the image at /firmware.bin.'''
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != '/firmware.bin':
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header('Content-Type', 'application/octet-stream')
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_glasses(firmware_path, report):
    glasses = subprocess.Popen(['/usr/bin/python3', str(HERE / 'fake_glasses.py'), GLASSES_IP, '80',
                                str(firmware_path), str(report)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    if glasses.stdout.readline().strip() != 'ready':
        glasses.kill()
        glasses.wait()
        raise RuntimeError('the fake glasses did not start')
    return glasses


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Wizard:
    '''The page in the updater's window, seen through WebDriver.'''

    def __init__(self, driver, env, artifacts):
        self.driver = driver
        self.env = env
        self.artifacts = artifacts
        self.shots = 0

    def text(self):
        return self.driver.find_element(By.TAG_NAME, 'body').text

    def wait(self, condition, what, timeout=30):
        # Elements come and go while steps open and close.
        return WebDriverWait(self.driver, timeout, poll_frequency=0.1,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)).until(
            lambda d: condition(), what)

    def wait_text(self, *texts, timeout=30):
        self.wait(lambda: all(t in self.text() for t in texts), f'never shown together: {texts}', timeout)

    def wait_in_page(self, text, timeout=30):
        '''Waits for a text in the page, shown or not: a step that closes at once after
        its news (the download's) shows it only while it closes, which a busy machine
        can pass between two looks.'''
        body = self.driver.find_element(By.TAG_NAME, 'body')
        self.wait(lambda: text in (body.get_property('textContent') or ''), f'never in the page: {text!r}', timeout)

    def settle(self):
        '''Waits until no step is still opening or closing.'''
        moving = ("//div[contains(@class, 'MuiCollapse-root') and not(contains(@class, 'MuiCollapse-entered'))"
                  " and not(contains(@class, 'MuiCollapse-hidden'))]")
        self.wait(lambda: not self.driver.find_elements(By.XPATH, moving), 'a step never finished opening')

    def button(self, label):
        self.settle()
        def enabled():
            for b in self.driver.find_elements(By.XPATH, f"//button[normalize-space(.)='{label}']"):
                if b.is_displayed() and b.is_enabled():
                    return b
            return None
        return self.wait(enabled, f'no enabled button "{label}"')

    def seconds_left(self):
        '''The countdown figures shown, such as [104] for "104s".'''
        shown = self.driver.find_elements(By.XPATH, "//p[translate(normalize-space(.), '0123456789', '')='s']")
        return [int(p.text[:-1]) for p in shown if re.fullmatch(r'\d+s', p.text)]

    def shot(self, name, near=None):
        self.settle()
        # The window is smaller than the page: bring the step's news into view first.
        if near:
            found = self.driver.find_elements(By.XPATH, f'//*[text()[contains(., "{near}")]]')
            if found:
                self.driver.execute_script('arguments[0].scrollIntoView({block: "center"})', found[-1])
        # The picture is the last frame painted: let one more frame pass.
        self.driver.execute_async_script('const done = arguments[arguments.length - 1];'
                                         'requestAnimationFrame(() => requestAnimationFrame(() => done()));')
        self.shots += 1
        self.driver.save_screenshot(str(self.artifacts / f'{self.shots:02d}-{name}.png'))

    def screen_shot(self, name):
        # The whole X screen: the chooser is a dialog of its own, outside the page.
        self.shots += 1
        subprocess.run(['import', '-window', 'root', str(self.artifacts / f'{self.shots:02d}-{name}.png')],
                       env=self.env, capture_output=True, timeout=30)


def chooser_window(env):
    found = subprocess.run(['xdotool', 'search', '--name', CHOOSER_TITLE], env=env, capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[-1] if ids else None


def device_known(fake):
    manager = fake_bluez.dbus.Interface(fake.bus.get_object('org.bluez', '/'), 'org.freedesktop.DBus.ObjectManager')
    return DEVICE in [str(p) for p in manager.GetManagedObjects()]


def pick_glasses(wizard, fake):
    '''Presses Return on the chooser once the glasses exist, until it closes.'''
    deadline = time.monotonic() + 30
    seen = pressed = False
    while time.monotonic() < deadline:
        window = chooser_window(wizard.env)
        if window is None:
            if seen and pressed:
                return
        else:
            seen = True
            if device_known(fake):
                if not pressed:
                    time.sleep(0.5)  # let the list show the new row for the picture
                    wizard.screen_shot('chooser')
                subprocess.run(['xdotool', 'windowfocus', '--sync', window], env=wizard.env,
                               capture_output=True, timeout=10)
                # Return alone: the first row must be the glasses, never the phone.
                subprocess.run(['xdotool', 'key', '--clearmodifiers', 'Return'], env=wizard.env,
                               capture_output=True, timeout=10)
                pressed = True
        time.sleep(0.3)
    raise Failed('the device chooser did not open and close' if not seen else 'the chooser was not answered')


def read_lines(path):
    return pathlib.Path(path).read_text(errors='replace').splitlines()


def check_in_order(lines, expected, where):
    at = 0
    for line in expected:
        try:
            at = lines.index(line, at) + 1
        except ValueError:
            raise Failed(f'{where}: missing in order: {line!r}') from None


def drive(wizard, fake, firmware_url, report):
    w = wizard
    # Download Firmware. The first render waits for the web process to start and the page
    # to load, which on a loaded machine takes far longer than any later step.
    field = w.wait(lambda: w.driver.find_element(By.XPATH, "//label[normalize-space(.)='Firmware URL']"),
                   'no Firmware URL field', timeout=120)
    field = w.driver.find_element(By.ID, field.get_attribute('for'))
    field.clear()
    field.send_keys(Keys.CONTROL, 'a')
    field.send_keys(Keys.BACKSPACE)
    field.send_keys(firmware_url)
    check(field.get_attribute('value') == firmware_url, f'the field holds {field.get_attribute("value")!r}')
    w.shot('firmware-url', 'Firmware URL')
    w.button('Download').click()
    w.wait_in_page('Download complete! Firmware is ready.')
    # Pair with your Computer.
    w.wait_text('Once the glasses restart, pair them with your computer')
    w.shot('pair', 'I have Paired My Device')
    w.button('I have Paired My Device').click()
    # Connect to Device.
    w.wait_text('Now, allow the browser to connect to your already-paired glasses')
    w.shot('connect', 'Find and Connect to Glasses')
    w.button('Find and Connect to Glasses').click()
    pick_glasses(w, fake)
    w.wait_text('Ready to proceed. Click Begin Upgrade.', 'Connected to: GLASSES-1234')
    w.shot('connected', 'Ready to proceed.')
    w.button('Begin Upgrade').click()
    # Connect to Glasses WiFi: the credentials that the fake BlueZ sent.
    w.wait_text('Network Name (SSID): GLASSES-1234', 'Password: secret-pass', 'Waiting for connection...')
    w.shot('wifi', 'Waiting for connection...')
    # Flash Firmware & Finish, once a poll has reached the glasses.
    w.wait_text('The prepared firmware file will now be sent to your glasses.')
    check('poll' in read_lines(report), 'step 4 opened but no poll reached the glasses')
    w.shot('flash', 'The prepared firmware file')
    w.button('Flash Firmware').click()
    w.wait_text('Sending firmware to glasses...')
    w.shot('sending', 'Sending firmware to glasses...')
    # The command answers 10 s after the glasses' "200 OK".
    w.wait_text('Decompressing update...', 'Decompressing Update', timeout=60)
    first = w.wait(lambda: w.seconds_left(), 'no decompress countdown')
    check(first[0] <= 105, f'decompress countdown at {first}')
    w.wait(lambda: w.seconds_left() and w.seconds_left()[0] < first[0], 'the decompress countdown stands still')
    w.shot('decompressing', 'Decompressing Update')
    # The page's own tests follow the 195-second install countdown second by second; here
    # its ticks come fifty times as fast, so that the run does not wait it out. Only
    # timers started from now on are affected: the install countdown's, not the
    # decompress countdown's, which the drop ends.
    w.driver.execute_script(FAST_COUNTDOWN)
    # The glasses reboot: their Bluetooth link drops.
    fake.object('/').DropLink()
    w.wait_text('Installing Update', 'Applying update...')
    check('Decompressing Update' not in w.text(), 'the decompress countdown kept running after the drop')
    first = w.wait(lambda: w.seconds_left(), 'no install countdown')
    check(first[0] <= 195, f'install countdown at {first}')
    w.wait(lambda: w.seconds_left() and w.seconds_left()[0] < first[0], 'the install countdown stands still')
    w.shot('installing', 'Installing Update')
    w.wait_text('Update complete! Your glasses have been successfully updated.', timeout=60)
    w.button('Start Over')
    w.shot('complete', 'Update complete!')


def check_bluez(fake):
    writes = [[int(b) for b in args[0]] for args in fake.calls(WRITE, 'WriteValue')]
    check(writes == [START_OTA], f'writes to the glasses: {writes}')
    check(len(fake.calls(DEVICE, 'Connect')) == 1, 'the glasses were not connected once')
    check(not fake.calls(PHONE, 'Connect'), 'the phone was connected')
    check(fake.calls(NOTIFY, 'StartNotify'), 'no notifications were asked for')


def check_output(stdout_path, log_path, firmware_url, tmpdir, started, ended):
    out = read_lines(stdout_path)
    check(not [line for line in out if re.search(r'(Address|Leak|UndefinedBehavior)Sanitizer|runtime error:', line)],
          'the sanitizers reported errors; see ' + str(stdout_path))
    progress = [
        'Downloading firmware from: ' + firmware_url,
        'Firmware downloaded to: "' + str(tmpdir / 'firmware.bin') + '"',
        'Starting flash process for device at ' + GLASSES_IP,
        'Connecting to ' + GLASSES_IP + ':80...',
        'Finished sending data. Waiting for response...',
        'Device reported success (200 OK).',
    ]
    check_in_order(out, progress, 'standard output')

    check(log_path.is_file(), f'no log file {log_path}')
    records = read_lines(log_path)
    check(records, 'the log file holds no records')
    for line in records:
        check(LOG_LINE.fullmatch(line), f'log line not in the record format: {line!r}')
        # Timestamps are UTC.
        stamp = datetime.datetime.strptime(line[:22], '[%Y-%m-%d][%H:%M:%S]').replace(tzinfo=datetime.timezone.utc)
        check(started - datetime.timedelta(seconds=1) <= stamp <= ended, f'log line stamped outside the run: {line!r}')
        check(line in out, f'log line missing on standard output: {line!r}')
    check(not set(progress) & set(records), 'progress lines reached the log file')
    return records


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    # Never anywhere a real 192.168.4.1 might answer.
    if not only_loopback():
        sys.exit('refusing to run outside a network namespace with loopback alone; use run.sh')
    program = pathlib.Path(sys.argv[1]).resolve()
    artifacts = pathlib.Path(os.environ.get('ARTIFACTS', REPO / 'test-artifacts')) / 'e2e'
    artifacts.mkdir(parents=True, exist_ok=True)
    for old in artifacts.glob('*'):
        old.unlink()
    stdout_path = artifacts / 'program-stdout.log'

    desktop.become_subreaper()
    # A test runner's time-out arrives as SIGTERM: clean up on the way out all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit('stopped by SIGTERM'))
    failure = None
    with tempfile.TemporaryDirectory(prefix='updater-e2e-') as folder:
        folder = pathlib.Path(folder)
        xvfb = fake = server = glasses = service = driver = None
        try:
            xvfb, display = desktop.start_xvfb()
            fake = fake_bluez.start(folder)
            firmware = os.urandom(FIRMWARE_SIZE)
            served = folder / 'served-firmware.bin'
            served.write_bytes(firmware)
            server = serve_firmware(firmware)
            firmware_url = f'http://127.0.0.1:{server.server_address[1]}/firmware.bin'
            report = folder / 'glasses-report.txt'
            report.touch()
            glasses = start_glasses(served, report)

            no_proxy = {k: v for k, v in os.environ.items()
                        if k.lower() not in ('http_proxy', 'https_proxy', 'all_proxy', 'no_proxy')}
            env = desktop.session_env(display, folder, desktop.XDG_DIRS + ('TMPDIR',), base=no_proxy,
                                      DBUS_SYSTEM_BUS_ADDRESS=fake.address)
            tmpdir = pathlib.Path(env['TMPDIR'])

            options = Options()
            options.binary_location = str(program)
            options.set_capability('browserName', PRODUCT)
            # The program's standard output goes where the driver's does.
            service = Service(executable_path='/usr/bin/WebKitWebDriver', port=free_port(),
                              log_path=str(stdout_path), env=env)
            started = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
            # Selenium 4.8's WebKitGTK class cannot hand the driver an environment.
            service.start()
            driver = webdriver.Remote(command_executor=service.service_url, options=options)
            # A frame waited for in a script comes late when the machine is loaded.
            driver.set_script_timeout(120)
            wizard = Wizard(driver, env, artifacts)
            try:
                drive(wizard, fake, firmware_url, report)
            except Exception:
                try:
                    wizard.shot('failure')
                    (artifacts / 'failure-page.txt').write_text(wizard.text())
                except Exception:
                    pass
                raise
            driver.quit()
            driver = None
            ended = datetime.datetime.now(datetime.timezone.utc)

            verdicts = read_lines(report)
            check('upload ok' in verdicts and not [v for v in verdicts if v.startswith('bad')],
                  f'the glasses judged the upload: {verdicts}')
            # The updater holds the connection open for its 10 s pause after "200 OK". The
            # glasses stamp before they answer, so the hold is never under the pause; the
            # upper bound leaves room for a loaded machine's scheduling.
            held = [float(v.split()[1]) for v in verdicts if v.startswith('held ')]
            check(len(held) == 1 and 10.0 <= held[0] < 20.0, f'connection held after "200 OK" for {held} s')
            check((tmpdir / 'firmware.bin').read_bytes() == firmware, 'firmware.bin differs from the served image')
            check_bluez(fake)
            log_path = pathlib.Path(env['XDG_DATA_HOME']) / IDENTIFIER / 'logs' / (PRODUCT + '.log')
            records = check_output(stdout_path, log_path, firmware_url, tmpdir, started, ended)
            print(f'{len(records)} log record(s), {wizard.shots} screenshot(s) in {artifacts}')
        except Exception as e:  # noqa: BLE001 - every failure ends up in the verdict
            failure = e
            if not isinstance(e, Failed):
                traceback.print_exc()
        finally:
            if driver:
                try:
                    driver.quit()
                except Exception:
                    traceback.print_exc()
            if service:
                service.stop()
            if glasses:
                glasses.terminate()
                glasses.wait()
            if server:
                server.shutdown()
            if fake:
                fake.stop()
            if xvfb:
                desktop.stop(xvfb)
            desktop.reap(timeout=20)
    if failure:
        print('FAIL', failure)
        print('program output:', stdout_path)
        sys.exit(1)
    print('ok')


if __name__ == '__main__':
    main()
