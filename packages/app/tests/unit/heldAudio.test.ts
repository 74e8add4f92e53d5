import { describe, expect, it } from 'vitest';
import { applyOperations } from '@korvel/bridge';
import { fakeModules, fakeSession } from '@korvel/bridge/testing';
import { heldAudioSaved } from '../../src/lib/heldAudio.ts';
import { addNode, setParam, type Edit, type Session } from '../../src/lib/session.ts';

const modules = new Map(fakeModules().map((m) => [m.id, m]));
const apply = (s: Session, edit: Edit) => applyOperations(s, edit.operations);
const looper = modules.get('core.utility.looper')!;

function rig(...ids: string[]): Session {
  let s = fakeSession() as Session;
  for (const id of ids) s = apply(s, addNode(s, 0, modules.get(id)!));
  return s;
}

describe('the message after saving held audio', () => {
  it('names the point of the rig the file holds and what the heard loop passes besides', () => {
    const cases: [Session, string][] = [
      [rig('core.utility.looper'), 'It holds the loop as Looper took it in, after the input; what you hear also passes the track and master levels and the limiter'],
      [
        rig('core.gear.honey', 'core.utility.looper', 'core.gear.glasshouse', 'core.gear.fridge'),
        'It holds the loop as Looper took it in, after Honey; what you hear also passes Glasshouse, Fridge, the track and master levels and the limiter',
      ],
    ];
    for (const [session, text] of cases) {
      const track = session.tracks![0]!;
      const node = track.rig!.nodes!.find((n) => n.module === looper.id)!;
      const message = heldAudioSaved(track, node.id, looper, modules, '/music/Loop.wav');
      expect(message).toContain('Saved the loop to /music/Loop.wav.');
      expect(message).toContain(text);
    }
  });

  it('counts the Loop Level in what the heard loop passes', () => {
    let s = rig('core.utility.looper');
    s = apply(s, setParam(s, 0, 0, 'level', -6, 'Set'));
    const track = s.tracks![0]!;
    expect(heldAudioSaved(track, track.rig!.nodes![0]!.id, looper, modules, 'x.wav')).toContain('also passes its Loop Level (-6.0 dB), the track and master levels and the limiter');
  });
});
