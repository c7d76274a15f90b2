#pragma once

class OnboardingPage;
class OnboardingView;

// The pages of the flow, by step; each is made afresh when its step is shown.
OnboardingPage* makeWelcomeStep(OnboardingView& view);
OnboardingPage* makePermissionsStep(OnboardingView& view);
OnboardingPage* makeTranscribeStep(OnboardingView& view);
OnboardingPage* makePracticeStep(OnboardingView& view);
OnboardingPage* makeSoundStep(OnboardingView& view);
OnboardingPage* makeModesStep(OnboardingView& view);
OnboardingPage* makeAppearanceStep(OnboardingView& view);
OnboardingPage* makeLoginStep(OnboardingView& view);
