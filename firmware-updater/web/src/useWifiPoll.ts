import { useEffect, useEffectEvent } from 'react';
import { WIFI_POLL_INTERVAL_MS } from './wizardModel';

/**
 * Polls the glasses' address while `active`, started anew when `ip` changes:
 * `onStart` when a poll starts, `onAnswer` for the first answer of any kind.
 */
export function useWifiPoll(
  active: boolean,
  ip: string,
  onStart: () => void,
  onAnswer: () => void,
) {
  const started = useEffectEvent(onStart);
  const answered = useEffectEvent(onAnswer);
  useEffect(() => {
    if (!active) return undefined;
    started();
    let stopped = false;
    // Requests may overlap; none has a time limit of its own.
    const timer = setInterval(() => {
      // Opaque answer: any HTTP answer at all means the PC is on the hotspot.
      fetch(`http://${ip}`, { mode: 'no-cors' }).then(
        () => {
          // An answer that arrives after the poll ended must not move the wizard.
          if (stopped) return;
          answered();
        },
        () => {
          console.log('Polling for glasses WiFi...');
        },
      );
    }, WIFI_POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [active, ip]);
}
