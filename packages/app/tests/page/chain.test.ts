import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { addModule, canRun, closeBrowser, openPage, until, type Harness } from './harness.ts';

describe.skipIf(!canRun)('connecting and the chain', () => {
  let h: Harness | undefined;
  afterEach(async () => {
    await h?.close();
    h = undefined;
  });
  afterAll(closeBrowser);

  const order = (h: Harness) => h.page.locator('section.track article').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-node')));

  it('connects first and reports its start once, at a frame after it is ready', async () => {
    h = await openPage();
    const { page, engine } = h;
    await page.getByText('Undo', { exact: true }).waitFor();
    await until(() => engine.names().includes('app.startup'), 'app.startup');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    expect(engine.requests[0]).toEqual({ name: 'engine.connect', argument: { protocolVersion: 36 } });
    const startups = engine.requests.filter((r) => r.name === 'app.startup');
    expect(startups).toHaveLength(1);
    const { firstPaint, interactive } = startups[0]!.argument as { firstPaint: number; interactive: number };
    expect(interactive).toBeGreaterThan(0);
    expect(firstPaint).toBeLessThanOrEqual(interactive);
    expect(Math.round(interactive * 10) / 10).toBe(interactive);
    expect(engine.loaded).toBe(1);
    expect(engine.names()).toContain('telemetry.watch');
  });

  it('shows a protocol mismatch plainly', async () => {
    h = await openPage({ prepare: (e) => e.script('engine.connect', () => ({ ok: false, error: 'the UI speaks protocol 36 but the engine speaks 37' })) });
    await h.page.getByRole('alert').getByText('the UI speaks protocol 36 but the engine speaks 37').waitFor();
    expect(h.engine.names().filter((n) => n !== 'engine.connect' && n !== 'app.startup' && n !== 'diagnostics.log')).toEqual([]);
  });

  it('adds by category, reorders by dragging, bypasses and removes, each with its undo label', async () => {
    h = await openPage();
    const { page } = h;
    await addModule(page, 'drive', 'core.gear.honey');
    await addModule(page, 'amp', 'core.gear.glasshouse');
    await addModule(page, 'delay', 'core.gear.spool');
    await expect.poll(() => order(h!)).toEqual(['honey-1', 'glasshouse-1', 'spool-1']);
    expect(await page.getByLabel('Module category', { exact: true }).locator('option').allTextContents()).not.toContain('unlisted');

    const handle = page.getByRole('button', { name: 'Move Spool', exact: true });
    const first = (await page.locator('article[data-node="honey-1"]').boundingBox())!;
    const from = (await handle.boundingBox())!;
    await page.mouse.move(from.x + 3, from.y + 3);
    await page.mouse.down();
    await page.mouse.move(first.x + 30, first.y + 20, { steps: 5 });
    await page.mouse.move(first.x + 10, first.y + 20, { steps: 2 });
    await page.mouse.up();
    await expect.poll(() => order(h!)).toEqual(['spool-1', 'honey-1', 'glasshouse-1']);
    await expect.poll(() => page.locator('button.undo').textContent()).toBe('Undo Move Spool');
    const rig = () => (h!.engine.document.root.tracks as { rig: { connections: unknown } }[])[0]!.rig.connections;
    expect(rig()).toEqual([
      { from: 'input', to: 'spool-1' },
      { from: 'spool-1', to: 'honey-1' },
      { from: 'honey-1', to: 'glasshouse-1' },
      { from: 'glasshouse-1', to: 'output' },
    ]);

    await page.getByRole('button', { name: 'Move Spool', exact: true }).focus();
    await page.keyboard.press('Alt+ArrowRight');
    await expect.poll(() => order(h!)).toEqual(['honey-1', 'spool-1', 'glasshouse-1']);
    await page.keyboard.press('Alt+ArrowLeft');
    await expect.poll(() => order(h!)).toEqual(['spool-1', 'honey-1', 'glasshouse-1']);

    await page.getByRole('button', { name: 'Bypass Honey' }).click();
    await page.getByRole('button', { name: 'Enable Honey' }).waitFor();
    await expect.poll(() => page.locator('button.undo').textContent()).toBe('Undo Bypass Honey');
    await page.getByRole('button', { name: 'Remove Glasshouse' }).click();
    await expect.poll(() => order(h!)).toEqual(['spool-1', 'honey-1']);
    await expect.poll(() => page.locator('button.undo').textContent()).toBe('Undo Remove Glasshouse');
    await page.locator('button.undo').click();
    await expect.poll(() => order(h!)).toEqual(['spool-1', 'honey-1', 'glasshouse-1']);
  });

  it('shows engine problems on their track and follows a reload of the session', async () => {
    h = await openPage();
    const { page, engine } = h;
    await page.getByText('Undo', { exact: true }).waitFor();
    engine.emit('engine.problems', { 'track-1': ["node 'x': module 'core.gone' is not installed"] });
    await page.getByLabel('Problems').getByText("node 'x': module 'core.gone' is not installed").waitFor();
    engine.emit('engine.problems', {});
    await expect.poll(() => page.getByLabel('Problems').count()).toBe(0);
    const session = structuredClone(engine.document.root) as { tracks: { name: string }[] };
    session.tracks[0]!.name = 'Lead';
    engine.document.load(session as never);
    await page.getByRole('button', { name: 'Lead' }).waitFor();
  });

  it('takes a new snapshot when a patch went missing', async () => {
    h = await openPage();
    const { page, engine } = h;
    await page.getByText('Undo', { exact: true }).waitFor();
    const saved = engine.deliver;
    engine.deliver = () => {};
    engine.handle('session.dispatch', { kind: 'commit', label: 'Rename', operations: [{ op: 'set', path: '/tracks/0/name', value: 'Rhythm' }] });
    engine.deliver = saved;
    engine.handle('session.dispatch', { kind: 'commit', label: 'Rename', operations: [{ op: 'set', path: '/ui/presetName', value: 'Later' }] });
    await page.getByRole('button', { name: 'Rhythm' }).waitFor();
    await page.getByText('Later', { exact: true }).waitFor();
    expect(engine.names().filter((n) => n === 'session.snapshot')).toHaveLength(1);
  });

  it('shows the notes an edit comes back with', async () => {
    // As the engine answers a rig whose wires loop: taken, but not played.
    const note = "node 'b' closes a loop (its connection leads back into 'a'), so the track keeps playing its previous rig";
    h = await openPage({ prepare: (e) => e.script('session.dispatch', () => ({ ok: true, value: { revision: 1, notes: [note] } })) });
    const { page } = h;
    await page.getByText('Undo', { exact: true }).waitFor();
    await addModule(page, 'drive', 'core.gear.honey');
    await page.getByRole('status').filter({ hasText: note }).waitFor();
  });

  it('sends its own errors to the log', async () => {
    h = await openPage();
    const { page, engine } = h;
    await page.getByText('Undo', { exact: true }).waitFor();
    await page.evaluate(() => setTimeout(() => { throw new Error('the page broke'); }));
    await until(() => engine.logLines.length > 0, 'a log line');
    expect(engine.logLines[0]).toMatchObject({ level: 'error', category: 'page' });
    expect(engine.logLines[0]!.message).toContain('the page broke');
  });

  it('draws a module face from the content folders, and a plain card without one', async () => {
    h = await openPage({ content: { 'faces/gear/honey.piece.json': JSON.stringify({ color: '#ff8800' }) } });
    const { page } = h;
    await addModule(page, 'drive', 'core.gear.honey');
    await addModule(page, 'drive', 'core.gear.wool');
    await expect.poll(() => page.locator('article[data-node="honey-1"]').evaluate((e) => getComputedStyle(e).borderTopColor)).toBe('rgb(255, 136, 0)');
    expect(await page.locator('article[data-node="wool-1"]').evaluate((e) => getComputedStyle(e).borderTopColor)).toBe('rgb(79, 179, 217)');
  });
});
