import { useEffect, useState } from 'preact/hooks';
import { Banner } from './components/Banner';
import { CertificateDialog } from './components/CertificateDialog';
import { ConfigCard } from './components/ConfigCard';
import { EulaPage, EulaRetry } from './components/EulaPage';
import { ModulesCard } from './components/ModulesCard';
import type { CardProps } from './components/props';
import { ReachableEndsCard } from './components/ReachableEndsCard';
import { RegistrationCard } from './components/RegistrationCard';
import { RegistrationCompleteDialog } from './components/RegistrationCompleteDialog';
import { SessionStatsCard } from './components/SessionStatsCard';
import { StatusCard } from './components/StatusCard';
import { UpdateCard } from './components/UpdateCard';
import { VersionCard } from './components/VersionCard';
import type { Controller } from './controller';
import { textsFor } from './texts';

function MainPage(props: CardProps) {
  const { s } = props;
  return (
    <div class="container utility-container main-page">
      {!s.registration.registered && <RegistrationCard {...props} />}
      <StatusCard {...props} />
      <SessionStatsCard {...props} />
      <ReachableEndsCard {...props} />
      <UpdateCard {...props} />
      <VersionCard {...props} />
      <ConfigCard {...props} />
      <ModulesCard {...props} />
      {s.registrationCompleteDialog && <RegistrationCompleteDialog {...props} />}
      {s.certificateDialog && <CertificateDialog {...props} />}
    </div>
  );
}

/** The whole page; it renders the controller's state and re-renders on every change. */
export function App({ controller }: { controller: Controller }) {
  const [s, setState] = useState(controller.store.state);
  useEffect(() => {
    const unsubscribe = controller.store.subscribe(setState);
    setState(controller.store.state);
    return unsubscribe;
  }, [controller]);
  const props: CardProps = { s, t: textsFor(s.language), c: controller };
  const showEula = s.eulaLoaded && !s.eulaAccepted && s.eulaText !== '';
  const showRetry = !s.eulaLoaded && s.eulaError !== undefined;
  return (
    <>
      <Banner {...props} />
      {showEula && <EulaPage {...props} />}
      {showRetry && <EulaRetry {...props} />}
      {s.eulaAccepted && <MainPage {...props} />}
    </>
  );
}
