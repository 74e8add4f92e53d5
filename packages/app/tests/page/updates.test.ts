import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { canRun, closeBrowser, openPage, until, type Harness } from './harness.ts';

describe.skipIf(!canRun)('the update panel', () => {
  let h: Harness | undefined;
  afterEach(async () => {
    await h?.close();
    h = undefined;
  });
  afterAll(closeBrowser);

  const nav = (h: Harness) => h.page.locator('aside nav');

  it('is not offered by a host without updates', async () => {
    h = await openPage();
    await h.page.getByText('Undo', { exact: true }).waitFor();
    await nav(h).getByRole('button', { name: 'About', exact: true }).waitFor();
    expect(await nav(h).getByRole('button', { name: 'Updates', exact: true }).count()).toBe(0);
  });

  it('sets the channel, checks, installs on quit and dismisses what is new', async () => {
    h = await openPage({
      capabilities: { updater: true, licences: true },
      prepare: (e) => e.updates.change({ whatsNew: { version: '1.0.0', notes: '- Faster start' } }),
    });
    const { page, engine } = h;
    await nav(h).getByRole('button', { name: 'Updates', exact: true }).click();
    const panel = page.getByRole('region', { name: 'Updates' });
    await panel.getByText('updates from updates.korvel.example').waitFor();
    await panel.getByText('- Faster start').waitFor();
    await panel.getByRole('button', { name: 'Dismiss' }).click();
    await until(() => engine.updates.state.whatsNew === null, 'the dismissal');
    await expect.poll(() => panel.getByText('- Faster start').count()).toBe(0);

    await panel.getByRole('button', { name: 'Yes' }).click();
    await until(() => engine.updates.state.autoCheck, 'daily checks');
    await expect.poll(() => panel.getByLabel('Look once a day').isChecked()).toBe(true);
    await panel.getByLabel('Channel').selectOption('beta');
    await until(() => engine.updates.state.channel === 'beta', 'the beta channel');

    await panel.getByRole('button', { name: 'Check now' }).click();
    await panel.getByText('Looking for updates…').waitFor();
    expect(await panel.getByRole('button', { name: 'Check now' }).isDisabled()).toBe(true);
    engine.updates.finishCheck({
      available: { version: '1.1.0', channel: 'beta', date: '2026-12-01', notes: 'Better amps', page: '', size: 31_457_280 },
      staged: { version: '1.1.0', kind: 'replace', file: '/tmp/Korvel-1.1.0.zip' },
    });
    await panel.getByText('Korvel 1.1.0 (beta)').waitFor();
    await panel.getByText('30.0 MB', { exact: false }).waitFor();
    await panel.getByRole('button', { name: 'Install on quit' }).click();
    await panel.getByText('It installs when Korvel quits.').waitFor();
    expect(engine.names().filter((n) => n.startsWith('update.'))).toEqual(['update.get', 'update.dismiss', 'update.set', 'update.set', 'update.check', 'update.install']);
  });

  it('shows a download that is installed by hand and the failure of a check', async () => {
    h = await openPage({ capabilities: { updater: true } });
    const { page, engine } = h;
    await nav(h).getByRole('button', { name: 'Updates', exact: true }).click();
    const panel = page.getByRole('region', { name: 'Updates' });
    await panel.getByRole('button', { name: 'Check now' }).click();
    engine.updates.finishCheck({ error: 'the update feed could not be reached' });
    await panel.getByRole('alert').getByText('the update feed could not be reached').waitFor();
    engine.updates.change({ error: null, staged: { version: '1.1.0', kind: 'manual', file: '/tmp/Korvel-1.1.0.zip' } });
    await panel.getByRole('button', { name: 'Show the file' }).click();
    await until(() => engine.updates.revealed.length === 1, 'the file shown');
    expect(engine.updates.state.installOnQuit).toBe(false);
  });
});
