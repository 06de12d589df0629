// What every browser a test starts is told, so that no test reaches the network: the background
// services that call home are off, and no proxy from the environment is used.

// Playwright passes a --disable-features of its own first, and Chromium keeps only the last one:
// playwright-core's list (less its entries for other browsers) is repeated here before ours.
const PLAYWRIGHT_DISABLED_FEATURES = [
  'AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose', 'HttpsUpgrades',
  'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding',
  'SuppressFullscreenFromUnfocusedView', 'ThirdPartyStoragePartitioning', 'AvoidCorsURLLoaderRestartOnRedirect',
  'TcpPortRandomizationWin', 'OptimizationHints', 'NetworkTimeServiceQuerying', 'AimEnabled', 'PreconnectToSearch',
];

const QUIET = [
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-default-apps',
  '--no-first-run', '--disable-domain-reliability', '--metrics-recording-only', '--no-pings',
];

// Debian's chromium through playwright-core. A page under an outside address is served by request
// interception, which answers before any name is looked up; the browser still preconnects to the
// address it navigates to, and asks for components on demand: the resolver rule makes those fail
// inside the browser, with no name looked up.
export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', ...QUIET,
  `--disable-features=${[...PLAYWRIGHT_DISABLED_FEATURES, 'AutofillServerCommunication'].join(',')}`,
  '--no-proxy-server', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
];

// The desktop window's web engine reads its flags split at spaces, so it takes no resolver rule;
// the desktop runs with no proxy in its environment.
export const QTWEBENGINE_FLAGS = [
  ...QUIET, '--disable-features=AutofillServerCommunication,OptimizationHints,MediaRouter', '--no-proxy-server',
].join(' ');
