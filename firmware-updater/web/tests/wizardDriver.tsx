import type { ReactNode } from 'react';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { ThemeProvider, createTheme } from '@mui/material/styles';
import { vi } from 'vitest';
import UpdaterWizard from '../src/UpdaterWizard';
import {
  installFakeBluetooth,
  installFakeFetch,
  installFakeShell,
  removeBluetooth,
  setPlatform,
  type FakeGlasses,
} from './fakes';

// Step contents appear and vanish at once, so only the open step's controls
// are in the document.
function NoTransition({ in: open, children }: { in?: boolean; children?: ReactNode }) {
  return open ? <>{children}</> : null;
}
const testTheme = createTheme({
  components: { MuiStepContent: { defaultProps: { slots: { transition: NoTransition } } } },
});

export const GOOD_REPLY =
  'OTA:{"ssid0":"GLASSES-AP","pwd":"pa55word","http0":"http://192.168.4.1/update"}\0';

export interface WizardOptions {
  platform?: string;
  bluetooth?: boolean;
  availability?: boolean | Error;
}

/** Renders the wizard with fakes for the shell, Web Bluetooth and fetch. */
export async function renderWizard(options: WizardOptions = {}) {
  setPlatform(options.platform ?? 'Win32');
  let fakes: ReturnType<typeof installFakeBluetooth> | null = null;
  if (options.bluetooth === false) removeBluetooth();
  else fakes = installFakeBluetooth({ availability: options.availability });
  const shell = installFakeShell();
  const polls = installFakeFetch();
  render(
    <ThemeProvider theme={testTheme}>
      <UpdaterWizard />
    </ThemeProvider>,
  );
  await flush();
  return new Wizard(shell, polls, fakes);
}

/** Lets pending promise callbacks run and React render. */
export async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });
}

export class Wizard {
  constructor(
    readonly shell: ReturnType<typeof installFakeShell>,
    readonly polls: ReturnType<typeof installFakeFetch>,
    private readonly fakes: ReturnType<typeof installFakeBluetooth> | null,
  ) {}

  get glasses(): FakeGlasses {
    return this.fakes!.glasses;
  }

  get bluetooth() {
    return this.fakes!.bluetooth;
  }

  async advance(ms: number) {
    await act(() => vi.advanceTimersByTimeAsync(ms));
    await flush();
  }

  button(name: string): HTMLButtonElement {
    return screen.getByRole('button', { name });
  }

  hasButton(name: string): boolean {
    return screen.queryByRole('button', { name }) !== null;
  }

  async click(name: string) {
    await act(async () => {
      fireEvent.click(this.button(name));
    });
    await flush();
  }

  /** The open step, from the stepper's own marking. */
  step(): number {
    const labels = Array.from(document.querySelectorAll('.MuiStepLabel-label'));
    return labels.findIndex((label) => label.classList.contains('Mui-active'));
  }

  /** The open step's content: the only one rendered. */
  private openContent(): HTMLElement | null {
    const contents = Array.from(document.querySelectorAll<HTMLElement>('.MuiStepContent-root'));
    return contents.find((content) => content.childElementCount > 0) ?? null;
  }

  /** Alert texts of the open step, top to bottom. */
  stepAlerts(): string[] {
    const content = this.openContent();
    if (!content) return [];
    return within(content)
      .queryAllByRole('alert')
      .map((alert) => alert.textContent ?? '');
  }

  /** Every alert on the page with its severity, top to bottom. */
  alerts(): string[] {
    return screen.queryAllByRole('alert').map((alert) => {
      const severity = /MuiAlert-color(\w+)/.exec(alert.className)?.[1]?.toLowerCase();
      return `${severity}: ${alert.textContent}`;
    });
  }

  stepText(): string {
    return this.openContent()?.textContent ?? '';
  }

  async resolve(cmd: string, value: unknown = 'ok') {
    this.shell.last(cmd).resolve(value);
    await flush();
  }

  async reject(cmd: string, reason: unknown) {
    this.shell.last(cmd).reject(reason);
    await flush();
  }

  async download() {
    await this.click('Download');
    await this.resolve('download_firmware');
  }

  /** Chooser, GATT connect and the settling time: Begin Upgrade is offered. */
  async connect() {
    await this.click('Find and Connect to Glasses');
    await this.advance(3000);
  }

  async beginUpgrade(reply: string | number[] | null = GOOD_REPLY) {
    await this.click('Begin Upgrade');
    await this.advance(1000);
    if (reply !== null) await this.notify(reply);
  }

  async notify(content: string | number[] | null) {
    await act(async () => {
      this.glasses.notifyCharacteristic.notify(content);
    });
    await flush();
  }

  /** Lets the next poll go out and answers it. */
  async answerPoll() {
    await this.advance(2000);
    this.polls.at(-1)!.resolve(new Response(null, { status: 404 }));
    await flush();
  }

  async dropLink() {
    await act(async () => {
      this.glasses.dropLink();
    });
    await flush();
  }

  /** Drives a Windows (or macOS) wizard into a step the normal way. */
  async reach(step: number, isMac = false) {
    if (step >= 1) await this.download();
    if (step >= 2 && !isMac) await this.click('I have Paired My Device');
    if (step >= 3) {
      await this.connect();
      await this.beginUpgrade();
    }
    if (step >= 4) await this.answerPoll();
    if (this.step() !== step) throw new Error(`reached step ${this.step()}, not ${step}`);
  }
}
