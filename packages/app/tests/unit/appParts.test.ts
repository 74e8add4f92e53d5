import { describe, expect, it } from 'vitest';
import { FakeEngine } from '@korvel/bridge/testing';
import { EarRound, intervals, question } from '../../src/lib/ear.ts';
import { pageCommand, pageMenus, type MenuContext } from '../../src/lib/menus.ts';

const context = (change: Partial<MenuContext> = {}): MenuContext => ({
  history: { canUndo: true, canRedo: false, undoLabel: 'Add Drive', redoLabel: '' },
  panels: ['Presets', 'Takes', 'About'],
  panel: 'Takes',
  recording: null,
  catcherOn: null,
  ...change,
});

describe('the page menus', () => {
  it('name the undo step and check the panel shown', () => {
    const [edit, view] = pageMenus(context());
    expect(edit!.items.map((i) => [i.label, i.enabled])).toEqual([['Undo Add Drive', true], ['Redo', false]]);
    expect(view!.items.filter((i) => i.checked).map((i) => i.label)).toEqual(['Takes']);
    expect(pageMenus(context()).map((m) => m.title)).toEqual(['Edit', 'View']);
  });

  it('gain a record menu when the host records', () => {
    const record = pageMenus(context({ recording: true, catcherOn: false })).find((m) => m.id === 'record')!;
    expect(record.items.map((i) => [i.command, i.label, i.enabled ?? true])).toEqual([
      ['record.toggle', 'Stop recording', true],
      ['catcher.keep', 'Keep the last riff', false],
    ]);
  });

  it.each([
    ['edit.undo', { kind: 'undo' }],
    ['view.preferences', { kind: 'settings' }],
    ['view.panel.Takes', { kind: 'panel', panel: 'Takes' }],
    ['view.panel.Mixer', null],
    ['app.about', null],
  ])('read %s', (command, result) => expect(pageCommand(command, context().panels)).toEqual(result));
});

describe('the ear trainer', () => {
  it('asks playable intervals', () => {
    for (const r of [0, 0.5, 0.999999]) {
      const q = question(() => r);
      expect(q.notes[1] - q.notes[0]).toBe(q.interval.semitones);
      expect(q.notes[0]).toBeGreaterThanOrEqual(48);
      expect(q.notes[1]).toBeLessThanOrEqual(96);
    }
    expect(intervals.every((i) => /^[A-Za-z0-9]{1,16}$/.test(i.id))).toBe(true);
  });

  it('records a round that the practice log takes', () => {
    const round = new EarRound();
    const fifth = { interval: intervals[6]!, notes: [60, 67] as [number, number] };
    round.answer(fifth, 'P5');
    round.answer(fifth, 'P4');
    const session = round.session(42.04);
    expect(session).toEqual({ kind: 'intervals', asked: 2, right: 1, seconds: 42, items: { P5: { asked: 2, right: 1 } } });
    const engine = new FakeEngine({ capabilities: { practiceLog: true } });
    expect(engine.handle('practice.ear', session)).toMatchObject({ ok: true, value: { ear: [{ kind: 'intervals', asked: 2, right: 1 }] } });
  });
});

describe('the fake app parts', () => {
  const engine = new FakeEngine({ capabilities: { audioSettings: true, calibration: true, recorder: true, catcher: true, backing: true, practiceLog: true, nativeMenu: true } });
  it.each([
    ['audio.set', [], "'audio.set' needs an object of settings"],
    ['calibration.start', { step: 'Level' }, "'step' must be 'input', 'buffer', 'level' or 'quiet'"],
    ['recorder.record', { on: 1 }, "'recorder.record' needs 'on': true or false"],
    ['takes.play', { id: 'x', source: 'DI' }, `'takes.play' needs 'source': "di" or "processed"`],
    ['catcher.set', { seconds: 29.9 }, "'catcher.set' takes 'seconds' from 30 to 300"],
    ['catcher.keep', [], "'catcher.keep' takes an object"],
    ['backing.open', { take: 7 }, 'no such take'],
    ['backing.set', { pitch: '3' }, "'pitch' must be a number"],
    ['backing.set', { playing: true }, 'no backing track is loaded'],
    ['practice.get', { days: 367 }, "'practice.get' takes 'days' from 1 to 366"],
    ['practice.setGoal', { minutes: 20.5 }, "'practice.setGoal' takes 'minutes' from 0 to 600"],
    ['ear.play', { notes: [60, 62, 64, 65, 67, 69, 71] }, "the ear trainer plays at most 6 notes together (with no 'gap')"],
    ['app.setMenu', { menus: [{ title: 'Edit' }] }, "each menu needs a 'title' and 'items'"],
  ])('%s with %j fails with its text', (name, argument, error) => {
    engine.handle('engine.connect', { protocolVersion: 36 });
    expect(engine.handle(name, argument)).toEqual({ ok: false, error });
  });

  it('answers the phrase time of "ear.play"', () => {
    expect(engine.handle('ear.play', { notes: [60, 64, 67], gap: 0.5, length: 1 })).toEqual({ ok: true, value: { seconds: 2.15 } });
  });

  it('leaves what the host does not offer to the engine', () => {
    const plain = new FakeEngine();
    plain.handle('engine.connect', { protocolVersion: 36 });
    expect(plain.handle('recorder.get', null)).toEqual({ ok: false, error: "unknown request 'recorder.get'" });
  });
});

describe('the check run', () => {
  it.each([
    ['opens every panel and logs no errors', [], 0, 'info', 'panel check: opened 2 panels (Presets, Takes), no page errors'],
    ['counts the page failures and console errors of a panel', ['Takes'], 1, 'error', 'panel check: opened 2 panels (Presets, Takes), 2 page errors'],
  ] as const)('%s', async (_, failing, pageErrors, level, message) => {
    const { checkPanels } = await import('../../src/lib/panelCheck.ts');
    let errors = 0;
    const shown: string[] = [];
    const lines: { level: string; message: string }[] = [];
    const console = { error: (..._: unknown[]) => {} };
    await checkPanels(
      {
        panels: ['Presets', 'Takes'],
        show: async (panel) => {
          shown.push(panel);
          if ((failing as readonly string[]).includes(panel)) {
            errors += pageErrors;
            console.error('a panel failed');
          }
        },
        errorCount: () => errors,
        log: (line) => lines.push(line),
      },
      console,
    );
    expect(shown).toEqual(['Presets', 'Takes', 'Presets']);
    expect(lines).toEqual([{ level, message, category: 'page' }]);
  });
});
