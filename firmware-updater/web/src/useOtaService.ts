import { useCallback, type Dispatch } from 'react';
import { failureMessage } from './bluetoothFailure';
import {
  CANCEL_OTA,
  OTA_NOTIFY_UUID,
  OTA_SERVICE_UUID,
  OTA_WRITE_UUID,
  START_OTA,
  START_OTA_DELAY_MS,
  STOP_NOTIFICATIONS_DELAY_MS,
  readCredentialsReply,
} from './ota';
import type { GattCharacteristic, GattServer } from './webBluetooth';
import type { WizardEvent } from './wizardModel';

/**
 * The glasses' update service on a connected link: `handleBeginUpgrade` asks
 * for the hotspot's credentials, `handleCancelOta` leaves update mode.
 */
export function useOtaService(
  gattServer: GattServer | null,
  writeCharacteristic: GattCharacteristic | null,
  dispatch: Dispatch<WizardEvent>,
) {
  // One notification is one reply; pieces of several are never joined.
  const handleCredentialsReply = useCallback(
    (event: Event) => {
      const characteristic = event.target as GattCharacteristic | null;
      const value = characteristic?.value;
      if (!value) return;
      const text = new TextDecoder('utf-8').decode(value);
      const reply = readCredentialsReply(text);
      if (reply.kind === 'ignored') return;
      if (reply.kind === 'invalid') {
        dispatch({ type: 'credentialsInvalid' });
        return;
      }
      dispatch({ type: 'credentialsReceived', wifiInfo: reply.wifiInfo });
      setTimeout(() => {
        // Not awaited; a failure to stop changes nothing for the user.
        characteristic!.stopNotifications().catch(() => {});
      }, STOP_NOTIFICATIONS_DELAY_MS);
    },
    [dispatch],
  );

  const handleBeginUpgrade = async () => {
    if (!gattServer) {
      dispatch({ type: 'serverMissing' });
      return;
    }
    dispatch({ type: 'otaServiceRequested' });
    let otaWrite: GattCharacteristic;
    try {
      const service = await gattServer.getPrimaryService(OTA_SERVICE_UUID);
      const otaNotify = await service.getCharacteristic(OTA_NOTIFY_UUID);
      otaWrite = await service.getCharacteristic(OTA_WRITE_UUID);
      dispatch({ type: 'writeCharacteristicFound', characteristic: otaWrite });
      await otaNotify.startNotifications();
      // The same function each time, so a second Begin Upgrade adds no second listener.
      otaNotify.addEventListener('characteristicvaluechanged', handleCredentialsReply);
    } catch (error) {
      dispatch({ type: 'otaServiceFailed', reason: failureMessage(error) });
      return;
    }
    dispatch({ type: 'credentialsRequested' });
    setTimeout(() => {
      otaWrite.writeValue(START_OTA).catch((error: unknown) => {
        dispatch({ type: 'startOtaFailed', reason: failureMessage(error) });
      });
    }, START_OTA_DELAY_MS);
  };

  const handleCancelOta = async () => {
    if (!writeCharacteristic) {
      dispatch({ type: 'cancelRefused' });
      return;
    }
    dispatch({ type: 'cancelStarted' });
    try {
      await writeCharacteristic.writeValue(CANCEL_OTA);
      dispatch({ type: 'otaCancelled' });
    } catch (error) {
      dispatch({ type: 'cancelFailed', reason: failureMessage(error) });
    }
  };

  return { handleBeginUpgrade, handleCancelOta };
}
