import { expect, test } from 'vitest';
import { renderWizard } from './wizardDriver';

// Each connection's settling time belongs to that connection: after a drop, a
// new connection becomes ready 3 s after its own start, never at the old timer.
test('a drop while settling, then a new connection: only the new one becomes ready', async () => {
  const wizard = await renderWizard();
  await wizard.reach(2);
  await wizard.click('Find and Connect to Glasses');
  await wizard.advance(1000);
  await wizard.dropLink();
  await wizard.click('Find and Connect to Glasses');

  await wizard.advance(2000);
  expect(wizard.hasButton('Begin Upgrade')).toBe(false);
  expect(wizard.button('Connecting...').disabled).toBe(true);

  await wizard.advance(1000);
  expect(wizard.stepAlerts()).toEqual(['Ready to proceed. Click Begin Upgrade.']);
  expect(wizard.hasButton('Begin Upgrade')).toBe(true);
});
