// Made by the build (tools/requests) from the request tables of the engine, the host's
// page session and the app: do not edit.

/** Every request some owner binds, with the owner that answers it. */
export const boundRequests = [
  { name: 'audio.get', owner: 'the app' },
  { name: 'audio.set', owner: 'the app' },
  { name: 'calibration.get', owner: 'the app' },
  { name: 'calibration.start', owner: 'the app' },
  { name: 'calibration.stop', owner: 'the app' },
  { name: 'calibration.finish', owner: 'the app' },
  { name: 'practice.export', owner: 'the app' },
  { name: 'app.setMenu', owner: 'the app' },
  { name: 'recorder.get', owner: 'the recorder' },
  { name: 'recorder.record', owner: 'the recorder' },
  { name: 'recorder.capture', owner: 'the recorder' },
  { name: 'takes.play', owner: 'the recorder' },
  { name: 'takes.stop', owner: 'the recorder' },
  { name: 'takes.render', owner: 'the recorder' },
  { name: 'takes.rename', owner: 'the recorder' },
  { name: 'takes.remove', owner: 'the recorder' },
  { name: 'takes.reveal', owner: 'the recorder' },
  { name: 'takes.import', owner: 'the recorder' },
  { name: 'catcher.get', owner: 'the recorder' },
  { name: 'catcher.keep', owner: 'the recorder' },
  { name: 'catcher.set', owner: 'the recorder' },
  { name: 'update.get', owner: 'the updater' },
  { name: 'update.check', owner: 'the updater' },
  { name: 'update.set', owner: 'the updater' },
  { name: 'update.install', owner: 'the updater' },
  { name: 'update.dismiss', owner: 'the updater' },
  { name: 'practice.earResults', owner: 'the practice log' },
  { name: 'practice.csv', owner: 'the practice log' },
  { name: 'practice.get', owner: 'the practice log' },
  { name: 'practice.clear', owner: 'the practice log' },
  { name: 'practice.setGoal', owner: 'the practice log' },
  { name: 'practice.ear', owner: 'the practice log' },
  { name: 'backing.get', owner: 'the backing track' },
  { name: 'backing.open', owner: 'the backing track' },
  { name: 'backing.set', owner: 'the backing track' },
  { name: 'backing.close', owner: 'the backing track' },
  { name: 'app.startup', owner: 'the session' },
  { name: 'feed.refresh', owner: 'the session' },
  { name: 'feed.install', owner: 'the session' },
  { name: 'node.exportAudio', owner: 'the session' },
  { name: 'feedback.send', owner: 'the session' },
  { name: 'app.licences', owner: 'the session' },
  { name: 'match.get', owner: 'the tone matcher' },
  { name: 'match.clear', owner: 'the tone matcher' },
  { name: 'match.analyse', owner: 'the tone matcher' },
  { name: 'engine.connect', owner: 'the engine' },
  { name: 'session.dispatch', owner: 'the engine' },
  { name: 'session.snapshot', owner: 'the engine' },
  { name: 'preset.load', owner: 'the engine' },
  { name: 'preset.make', owner: 'the engine' },
  { name: 'preset.list', owner: 'the engine' },
  { name: 'preset.open', owner: 'the engine' },
  { name: 'preset.save', owner: 'the engine' },
  { name: 'preset.remove', owner: 'the engine' },
  { name: 'setlist.list', owner: 'the engine' },
  { name: 'setlist.save', owner: 'the engine' },
  { name: 'setlist.remove', owner: 'the engine' },
  { name: 'setlist.open', owner: 'the engine' },
  { name: 'setlist.step', owner: 'the engine' },
  { name: 'setlist.close', owner: 'the engine' },
  { name: 'modulePreset.list', owner: 'the engine' },
  { name: 'modulePreset.save', owner: 'the engine' },
  { name: 'modulePreset.open', owner: 'the engine' },
  { name: 'modulePreset.remove', owner: 'the engine' },
  { name: 'modulePreset.move', owner: 'the engine' },
  { name: 'bundle.export', owner: 'the engine' },
  { name: 'bundle.import', owner: 'the engine' },
  { name: 'preset.preload', owner: 'the engine' },
  { name: 'preset.export', owner: 'the engine' },
  { name: 'modules.list', owner: 'the engine' },
  { name: 'midi.learn', owner: 'the engine' },
  { name: 'recovery.get', owner: 'the engine' },
  { name: 'recovery.restore', owner: 'the engine' },
  { name: 'recovery.discard', owner: 'the engine' },
  { name: 'telemetry.watch', owner: 'the engine' },
  { name: 'diagnostics.report', owner: 'the engine' },
  { name: 'diagnostics.log', owner: 'the engine' },
  { name: 'assets.list', owner: 'the engine' },
  { name: 'assets.import', owner: 'the engine' },
  { name: 'tuner.drone', owner: 'the engine' },
  { name: 'ear.play', owner: 'the engine' },
  { name: 'pack.list', owner: 'the engine' },
  { name: 'pack.install', owner: 'the engine' },
  { name: 'feed.get', owner: 'the engine' },
  { name: 'feed.setUrl', owner: 'the engine' },
] as const;

export type RequestName = (typeof boundRequests)[number]['name'];

/** Argument and reply of each request, as far as the engine's side knows them. */
export interface BoundRequestTypes {
  'audio.get': { argument: unknown; reply: unknown };
  'audio.set': { argument: unknown; reply: unknown };
  'calibration.get': { argument: unknown; reply: unknown };
  'calibration.start': { argument: unknown; reply: unknown };
  'calibration.stop': { argument: unknown; reply: unknown };
  'calibration.finish': { argument: unknown; reply: unknown };
  'practice.export': { argument: unknown; reply: unknown };
  'app.setMenu': { argument: unknown; reply: unknown };
  'recorder.get': { argument: unknown; reply: unknown };
  'recorder.record': { argument: unknown; reply: unknown };
  'recorder.capture': { argument: unknown; reply: unknown };
  'takes.play': { argument: unknown; reply: unknown };
  'takes.stop': { argument: unknown; reply: unknown };
  'takes.render': { argument: unknown; reply: unknown };
  'takes.rename': { argument: unknown; reply: unknown };
  'takes.remove': { argument: unknown; reply: unknown };
  'takes.reveal': { argument: unknown; reply: unknown };
  'takes.import': { argument: unknown; reply: unknown };
  'catcher.get': { argument: unknown; reply: unknown };
  'catcher.keep': { argument: unknown; reply: unknown };
  'catcher.set': { argument: unknown; reply: unknown };
  'update.get': { argument: unknown; reply: unknown };
  'update.check': { argument: unknown; reply: unknown };
  'update.set': { argument: unknown; reply: unknown };
  'update.install': { argument: unknown; reply: unknown };
  'update.dismiss': { argument: unknown; reply: unknown };
  'practice.earResults': { argument: unknown; reply: unknown };
  'practice.csv': { argument: unknown; reply: unknown };
  'practice.get': { argument: unknown; reply: unknown };
  'practice.clear': { argument: unknown; reply: unknown };
  'practice.setGoal': { argument: unknown; reply: unknown };
  'practice.ear': { argument: unknown; reply: unknown };
  'backing.get': { argument: unknown; reply: unknown };
  'backing.open': { argument: unknown; reply: unknown };
  'backing.set': { argument: unknown; reply: unknown };
  'backing.close': { argument: unknown; reply: unknown };
  'app.startup': { argument: unknown; reply: unknown };
  'feed.refresh': { argument: unknown; reply: unknown };
  'feed.install': { argument: unknown; reply: unknown };
  'node.exportAudio': { argument: unknown; reply: unknown };
  'feedback.send': { argument: unknown; reply: unknown };
  'app.licences': { argument: unknown; reply: unknown };
  'match.get': { argument: unknown; reply: unknown };
  'match.clear': { argument: unknown; reply: unknown };
  'match.analyse': { argument: unknown; reply: unknown };
  'engine.connect': { argument: unknown; reply: unknown };
  'session.dispatch': { argument: unknown; reply: unknown };
  'session.snapshot': { argument: unknown; reply: unknown };
  'preset.load': { argument: unknown; reply: unknown };
  'preset.make': { argument: unknown; reply: unknown };
  'preset.list': { argument: unknown; reply: unknown };
  'preset.open': { argument: unknown; reply: unknown };
  'preset.save': { argument: unknown; reply: unknown };
  'preset.remove': { argument: unknown; reply: unknown };
  'setlist.list': { argument: unknown; reply: unknown };
  'setlist.save': { argument: unknown; reply: unknown };
  'setlist.remove': { argument: unknown; reply: unknown };
  'setlist.open': { argument: unknown; reply: unknown };
  'setlist.step': { argument: unknown; reply: unknown };
  'setlist.close': { argument: unknown; reply: unknown };
  'modulePreset.list': { argument: unknown; reply: unknown };
  'modulePreset.save': { argument: unknown; reply: unknown };
  'modulePreset.open': { argument: unknown; reply: unknown };
  'modulePreset.remove': { argument: unknown; reply: unknown };
  'modulePreset.move': { argument: unknown; reply: unknown };
  'bundle.export': { argument: unknown; reply: unknown };
  'bundle.import': { argument: unknown; reply: unknown };
  'preset.preload': { argument: unknown; reply: unknown };
  'preset.export': { argument: unknown; reply: unknown };
  'modules.list': { argument: unknown; reply: unknown };
  'midi.learn': { argument: unknown; reply: unknown };
  'recovery.get': { argument: unknown; reply: unknown };
  'recovery.restore': { argument: unknown; reply: unknown };
  'recovery.discard': { argument: unknown; reply: unknown };
  'telemetry.watch': { argument: unknown; reply: unknown };
  'diagnostics.report': { argument: unknown; reply: unknown };
  'diagnostics.log': { argument: unknown; reply: unknown };
  'assets.list': { argument: unknown; reply: unknown };
  'assets.import': { argument: unknown; reply: unknown };
  'tuner.drone': { argument: unknown; reply: unknown };
  'ear.play': { argument: unknown; reply: unknown };
  'pack.list': { argument: unknown; reply: unknown };
  'pack.install': { argument: unknown; reply: unknown };
  'feed.get': { argument: unknown; reply: unknown };
  'feed.setUrl': { argument: unknown; reply: unknown };
}
