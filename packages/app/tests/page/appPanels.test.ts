import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { fakeTake } from '@korvel/bridge/testing';
import { intervals } from '../../src/lib/ear.ts';
import { canRun, closeBrowser, openPage, until, type Harness, type HarnessOptions } from './harness.ts';

const app = { audioSettings: true, calibration: true, nativeMenu: true, recorder: true, catcher: true, backing: true, practiceLog: true, practiceExport: true, licences: true };
const appPanels = ['Sound card', 'Takes', 'Backing'];

describe.skipIf(!canRun)('the app panels', () => {
  let h: Harness | undefined;
  afterEach(async () => {
    await h?.close();
    h = undefined;
  });
  afterAll(closeBrowser);

  const open = async (prepare?: HarnessOptions['prepare']) => {
    h = await openPage({ capabilities: app, prepare });
    await h.page.getByText('Undo', { exact: true }).waitFor();
    return h;
  };
  const show = async (h: Harness, name: string) => {
    await h.page.locator('aside nav').getByRole('button', { name, exact: true }).click();
    return h.page.getByRole('region', { name, exact: true });
  };
  const argumentsOf = (h: Harness, name: string) => h.engine.requests.filter((r) => r.name === name).map((r) => r.argument);

  it('are offered only by a host that has them', async () => {
    h = await openPage();
    await h.page.locator('aside nav').getByRole('button', { name: 'About' }).waitFor();
    for (const name of appPanels) expect(await h.page.locator('aside nav').getByRole('button', { name, exact: true }).count()).toBe(0);
    // The practice tools play in the engine; the practice log is the app's.
    await h.page.locator('aside nav').getByRole('button', { name: 'Practice', exact: true }).click();
    await h.page.getByRole('region', { name: 'Practice tools' }).waitFor();
    expect(await h.page.getByRole('region', { name: 'Practice', exact: true }).count()).toBe(0);
    expect(h.engine.names().filter((n) => /^(audio|calibration|recorder|catcher|backing|practice|app\.setMenu)/.test(n))).toEqual([]);
  });

  it('set up the sound card and calibrate', async () => {
    const { engine, page } = await open();
    const panel = await show(h!, 'Sound card');
    await panel.getByText('10.7 ms round trip', { exact: false }).waitFor();
    await panel.getByLabel('Buffer size').selectOption('128');
    await panel.getByText('2.7 ms in', { exact: false }).waitFor();
    await panel.getByLabel('Pedalboard').uncheck();
    expect(argumentsOf(h!, 'audio.set')).toEqual([{ bufferSize: 128 }, { midiInputsOff: ['Pedalboard'] }]);
    const calibration = page.getByRole('region', { name: 'Calibration' });
    await calibration.getByRole('button', { name: 'Set the level' }).click();
    await calibration.getByRole('status').getByText('Set the level: 0%').waitFor();
    engine.app.calibration = { ...engine.app.calibration, progress: 1, step: null, level: { liveDb: -30, done: true, peakDb: -6, trimDb: 0, advice: 'ok' } };
    engine.app.emit('calibration');
    await calibration.getByText('Level: peak -6.0 dB, trim 0.0 dB (ok)').waitFor();
    await calibration.getByRole('button', { name: 'Keep' }).click();
    await calibration.getByRole('heading', { name: 'Calibration', exact: true }).waitFor();
    expect(argumentsOf(h!, 'calibration.start')).toEqual([{ step: 'level', input: 'system' }]);
    expect(argumentsOf(h!, 'calibration.finish')).toEqual([{ keep: true }]);
  });

  it('say why there is no sound, and name each counter for what it counts', async () => {
    const jack = 'JACK is not running: start it, or choose PulseAudio in Sound card';
    const { page } = await open((e) => {
      e.app.audio = { ...e.app.audio, device: null, error: jack };
    });
    const banner = page.locator('.messages').getByRole('alert').filter({ hasText: jack });
    await banner.waitFor();
    await banner.getByRole('button', { name: 'Sound card' }).click();
    await page.getByRole('region', { name: 'Sound card', exact: true }).getByText(jack).waitFor();
    expect(await banner.getByRole('button').count()).toBe(0);
    // The header counts late blocks of the engine; the sound card's dropouts are the driver's.
    const master = page.getByLabel('Master');
    await master.getByText('Overruns', { exact: false }).waitFor();
    expect(await master.getByText('Dropouts', { exact: false }).count()).toBe(0);
  });

  it("show the driver's dropouts as the sound card's own", async () => {
    const { page } = await open((e) => {
      if (e.app.audio.device) e.app.audio = { ...e.app.audio, device: { ...e.app.audio.device, xruns: 7 } };
    });
    const panel = await show(h!, 'Sound card');
    await panel.getByText('7 sound card dropouts', { exact: false }).waitFor();
  });

  it('record, catch, rename and use takes', async () => {
    const { engine, page } = await open((e) => (e.app.recorder.takes = [fakeTake('old', 'Old idea')]));
    const panel = await show(h!, 'Takes');
    await panel.getByRole('button', { name: 'Record', exact: true }).click();
    await panel.getByRole('button', { name: 'Stop recording' }).click();
    await panel.getByRole('button', { name: 'Take 1', exact: true }).dblclick();
    await panel.getByLabel('Take name').fill('Verse');
    await panel.getByLabel('Take name').press('Enter');
    await panel.getByRole('button', { name: 'Verse', exact: true }).waitFor();
    await panel.getByRole('checkbox', { name: 'Riff catcher' }).check();
    await panel.getByRole('button', { name: 'Keep the riff' }).click();
    await panel.getByRole('button', { name: 'Riff 2', exact: true }).waitFor();
    const old = panel.getByRole('listitem').filter({ hasText: 'Old idea' });
    await old.getByRole('button', { name: 'Play DI' }).click();
    await until(() => engine.app.recorder.playing?.source === 'di', 'the dry take playing');
    await old.getByRole('button', { name: 'Stop' }).click();
    await old.getByRole('button', { name: 'As backing' }).click();
    await until(() => engine.app.backing.track?.name === 'Old idea.wav', 'the take as backing track');
    await panel.getByRole('button', { name: 'Remove Old idea' }).click();
    await expect.poll(() => panel.getByText('Old idea').count()).toBe(0);
    expect(engine.names().filter((n) => /^(recorder|takes|catcher)\./.test(n) && !n.endsWith('.get'))).toEqual([
      'recorder.record', 'recorder.record', 'takes.rename', 'catcher.set', 'catcher.keep', 'takes.play', 'takes.stop', 'takes.remove',
    ]);
    expect(await page.getByRole('alert').count()).toBe(0);
  });

  it('play a backing track and show its refusals', async () => {
    const { engine, page } = await open();
    const panel = await show(h!, 'Backing');
    await panel.getByLabel('Audio file').fill('/music/Blues in A.mp3');
    await panel.getByRole('button', { name: 'Open' }).click();
    await panel.getByText('Blues in A.mp3 · 3:00', { exact: false }).waitFor();
    await panel.getByRole('button', { name: 'Play' }).click();
    await until(() => engine.app.backing.playing, 'playing');
    await panel.getByLabel('Loop end').fill('0.01');
    await panel.getByLabel('Loop end').press('Enter');
    await page.getByRole('status').getByText('the loop must lie inside the track and be at least 50 ms long').waitFor();
    await panel.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => panel.getByText('Blues in A.mp3').count()).toBe(0);
  });

  it('watch the live numbers of the takes and the backing track only while their panel is shown', async () => {
    const { engine } = await open();
    const watching = (topic: string) => engine.topics.includes(topic);
    await until(() => watching('meter:output'), 'the first watch');
    expect([watching('recorder'), watching('backing')]).toEqual([false, false]);
    await show(h!, 'Takes');
    await until(() => watching('recorder') && !watching('backing'), 'the takes panel watching the recorder');
    await show(h!, 'Backing');
    await until(() => watching('backing') && !watching('recorder'), 'the backing panel watching the track');
    await show(h!, 'Presets');
    await until(() => !watching('backing') && !watching('recorder'), 'neither watched once both are gone');
  });

  it('log practice, train the ear and save the log', async () => {
    const { engine, page } = await open((e) => (e.app.practice = { ...e.app.practice, days: [{ date: '2026-12-16', seconds: 900 }], todaySeconds: 900, streak: 1 }));
    const panel = await show(h!, 'Practice');
    await panel.getByText('Today 15 min · streak 1 day').waitFor();
    await panel.getByLabel('Daily goal in minutes').fill('20');
    await panel.getByLabel('Daily goal in minutes').press('Enter');
    await panel.getByText('Today 15 min of 20 min', { exact: false }).waitFor();
    await panel.getByRole('button', { name: 'Start a round' }).click();
    for (let i = 0; i < 10; i++) {
      await until(() => engine.phrases.length === i + 1, `question ${i + 1}`);
      const [low, high] = engine.phrases[i]!;
      // Every other answer is right.
      const interval = intervals.find((x) => x.semitones === (i % 2 === 0 ? high! - low! : ((high! - low!) % 12) + 1))!;
      await panel.getByRole('button', { name: interval.name, exact: true }).click();
    }
    await panel.getByText('5 of 10 right.').waitFor();
    const [session] = argumentsOf(h!, 'practice.ear') as { kind: string; asked: number; right: number; items: Record<string, { asked: number }> }[];
    expect(session).toMatchObject({ kind: 'intervals', asked: 10, right: 5 });
    expect(Object.values(session!.items).reduce((n, item) => n + item.asked, 0)).toBe(10);
    await panel.getByText('2026-12-16 intervals: 5 of 10').waitFor();
    await panel.getByRole('button', { name: 'Save as CSV' }).click();
    await page.getByText('Saved the practice log to /home/player/Documents/Practice log 2026-12-16.csv').waitFor();
    expect(engine.app.exported).toHaveLength(1);
  });

  it('put the page menus in the host menu bar and follow its commands', async () => {
    const { engine, page } = await open();
    // The bar is sent again as each state arrives; the Record menu comes with the recorder's.
    await until(() => engine.app.menus?.some((m) => m.title === 'Record') ?? false, 'the menu bar with its Record menu');
    expect(engine.app.menus!.map((m) => m.title)).toEqual(['Edit', 'Record', 'View']);
    engine.app.choose('view.panel.Takes');
    await page.getByRole('region', { name: 'Takes' }).waitFor();
    await until(() => engine.app.menus!.at(-1)!.items.find((i) => i.checked)?.label === 'Takes', 'the checked panel');
    engine.app.choose('record.toggle');
    await until(() => engine.app.recorder.recording, 'recording');
    await until(() => engine.app.menus![1]!.items[0]!.label === 'Stop recording', 'the record item renamed');
    engine.app.choose('view.preferences');
    await page.getByRole('region', { name: 'Sound card' }).waitFor();
  });
});
