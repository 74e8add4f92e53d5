export * from './FakeEngine.ts';
export * from './InProcessBridge.ts';
export * from './fixtures.ts';
export * from './history.ts';
export * from './pageScript.ts';
export * from './runs.ts';
export * from './FakeUpdates.ts';
export * from './FakeApp.ts';
